// The capture of the user's `.git` state into every snapshot: the files that
// storage::enumerate_git_dir lists (HEAD, refs and their logs, merge, rebase, cherry-pick and
// revert state, config...) stand in the snapshot tree under ".git/", with ".git/config" and
// ".git/config.worktree" sanitised by the ingest. This planner turns the listing into actions of
// the writer's plan:
// - a listed file is read again when its secondary-index entry is missing, flagged removed,
//   differs in any of the nine stat fields, or is racy (its mtime not below the index file's);
//   an unchanged one plans nothing, except at start-up, where the configuration files are always
//   sanitised again and any other file is read again when its blob is in no object store;
// - an index entry with a ".git" path component (any letter case, at any depth) is removed unless
//   it is a top-level captured path this pass listed, so the snapshot holds no `.git` file that
//   this pass did not list. A sweep of the whole index finds them: its path bytes are swept once
//   in order and only the paths near a ".git" there are read on their own. An incremental pass
//   of an engine whose GitPathSweep vouches that no such component lies below the top level
//   looks up the top-level ones instead, at a cost that does not grow with the index.
//
// Free function; runs on the engine thread inside SnapshotWriter::execute, after change
// detection. It only examines the user's `.git` directory, never writes to it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "src/engine/ingestion_plan.h"
#include "src/engine/snapshot_writer.h"
#include "src/git/index_file.h"

namespace vorlan::engine {

// Whether an index entry's path must leave the snapshot: it has a ".git" component (ASCII case
// ignored) that is not the first one of a path this pass captured.
bool stale_git_path(std::string_view path, const std::unordered_set<std::string_view>& captured);

// What an engine's passes know, from one to the next, about the ".git" components in its
// secondary index; kept by the engine, read and set by the planner and the engine's writer.
struct GitPathSweep {
  // Whether the index holds no active entry with a ".git" component after its first one: true
  // after a pass that succeeded, whose planner either swept every entry or was vouched for
  // itself, and whose plan adds no such path (the change detection never reports one). It
  // vouches only for an index of `entries` entries and `path_bytes` path bytes, so an index
  // changed or replaced between passes is swept in full again.
  bool nested_free = false;
  size_t entries = 0;
  size_t path_bytes = 0;
  // Set by the planner of the pass under way: whether the index is nested_free once the pass's
  // plan is applied.
  std::optional<bool> pass_leaves_nested_free;

  // Whether `index` is one this sweep vouches for.
  bool vouches_for(const git::IndexFile& index) const;
  // After a pass: what its planner found, for the index as the pass left it.
  void pass_ended(bool succeeded, const git::IndexFile& index);
};

// Plans the capture, sweeping the whole index for stray ".git" paths.
void plan_git_dir_capture(SnapshotWriter& writer, SnapshotMode::Kind mode, IngestionPlan& plan);
// The same plan, where an incremental pass that `sweep` vouches for looks up only the top-level
// ".git" entries; records in `sweep` what this pass's plan leaves.
void plan_git_dir_capture(SnapshotWriter& writer, SnapshotMode::Kind mode, IngestionPlan& plan,
                          GitPathSweep& sweep);

}  // namespace vorlan::engine
