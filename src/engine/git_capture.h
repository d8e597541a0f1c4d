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
//   this pass did not list. Every pass looks for them, so the index's path bytes are swept once
//   in order and only the paths near a ".git" there are read on their own.
//
// Free function; runs on the engine thread inside SnapshotWriter::execute, after change
// detection. It only examines the user's `.git` directory, never writes to it.
#pragma once

#include <string_view>
#include <unordered_set>

#include "src/engine/ingestion_plan.h"
#include "src/engine/snapshot_writer.h"

namespace vorlan::engine {

// Whether an index entry's path must leave the snapshot: it has a ".git" component (ASCII case
// ignored) that is not the first one of a path this pass captured.
bool stale_git_path(std::string_view path, const std::unordered_set<std::string_view>& captured);

void plan_git_dir_capture(SnapshotWriter& writer, SnapshotMode::Kind mode, IngestionPlan& plan);

}  // namespace vorlan::engine
