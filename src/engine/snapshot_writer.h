// SnapshotWriter writes one snapshot of a codebase's working tree as a commit in its shadow
// repository. execute() chains four steps:
// - plan: find what changed (start-up, full or incremental, see SnapshotMode) into an
//   IngestionPlan, then let the `.git` capture hook add its actions;
// - ingest: take blob ids from the user's Git index where it vouches for them (and the object is
//   really there), read every other file into blob packs of the shared blob store (on up to 4
//   threads), sanitise the captured `.git` configuration files, and apply the changes to the
//   in-memory secondary index; a blob entry whose file's modification or status-change time is
//   not earlier than the second in which the writer was built (before the pass observed any file)
//   is smudged (scan::smudged), since a same-size rewrite after the read, within that second,
//   would leave its stat data equal (the modification time too, when the writer puts an earlier
//   one back): such an entry is read again whenever a later pass looks at it;
// - publish: build the tree (the parent's unchanged, patched, or whole from the index: always
//   whole when the parent is not the commit this process last moved the reference to), write the
//   commit, flush the pass's objects into one pack, move the snapshot reference by
//   compare-and-swap, and rewrite the secondary index file under its lock file.
// The working tree and the user's `.git` are only read.
//
// Failures: a failed ingest leaves index, tree and reference as they were; a failed publish may
// leave the in-memory index changed and, when only the index write failed, the reference moved.
// Either way the caller puts the pass's paths back and runs the next pass as a full rebuild. The
// failing step records the error on the current trace span, with the place it failed.
//
// Ownership: built by a pass on the codebase's engine thread from that engine's state, which it
// borrows for one execute(); every thread a step starts is joined before the step returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <vector>

#include "src/base/rel_path.h"
#include "src/base/result.h"
#include "src/base/snapshotter_config.h"
#include "src/engine/ingestion_plan.h"
#include "src/engine/snapshot_types.h"
#include "src/engine/tree_cache.h"
#include "src/ignore/user_env.h"
#include "src/scan/ignore_node.h"
#include "src/scan/scan_context.h"
#include "src/scan/secondary_index.h"
#include "src/storage/known_packs.h"
#include "src/storage/shadow_repo.h"

namespace vorlan::engine {

// Limits of one pass.
inline constexpr uint64_t kMaxFileSize = uint64_t{1} << 30;         // larger files are skipped
inline constexpr uint64_t kPackRollOver = uint64_t{512} << 20;      // an ingest pack's size
inline constexpr uint64_t kStartupReadBudget = uint64_t{12} << 30;  // start-up reads at most

// The reference-log message of every snapshot reference move.
inline constexpr std::string_view kSnapshotRefLogMessage = "jor-snapshot: update ref";

// What the ingest hands to publish.
struct IngestResult {
  std::vector<RelPathBuf> changed_paths;  // entries flagged removed, updated or added
  uint64_t blobs_reused = 0;
  uint64_t blobs_written = 0;
  uint64_t blobs_skipped = 0;
  uint64_t bytes_written = 0;
  uint64_t index_removals = 0;
  bool index_changed = false;
};

struct PublishOutcome {
  git::ObjectId commit_id;
  git::ObjectId tree_id;
  uint64_t tree_upserts = 0;
  uint64_t tree_removals = 0;
  TreeStrategy tree_strategy = TreeStrategy::kFull;
  bool index_written = false;
};

class SnapshotWriter;

// Adds the actions of the user's `.git` state to a plan (every mode); see SnapshotWriter.
using GitCapturePlanner = std::function<void(SnapshotWriter&, SnapshotMode::Kind, IngestionPlan&)>;

class SnapshotWriter {
 public:
  SnapshotWriter(storage::ShadowRepo& shadow, scan::SecondaryIndex& secondary_index,
                 std::string blob_objects_dir, scan::IgnoreNode ignore_node,
                 const SnapshotterConfig& config,
                 std::chrono::steady_clock::time_point requested_at, ignore::UserEnv env);

  // The `.git` capture: called after change detection in every mode; empty plans nothing.
  void set_git_capture(GitCapturePlanner planner) { git_capture_ = std::move(planner); }
  // The trees an incremental tree edit looks for before the object store, and keeps for the
  // next pass (borrowed for the writer's life); none by default.
  void set_tree_cache(TreeCache* cache) { tree_cache_ = cache; }
  // The engine's "history check due" flag (borrowed for the writer's life): a start-up plan that
  // finds blobs the index names and no store holds sets it; while it is set, the publish step
  // judges every object of the head's history before it builds on it (see Snapshotter). None by
  // default: no check.
  void set_history_check(bool* due) { history_check_due_ = due; }
  // The known-packs record, told of the pass's packs before the reference moves (null: none).
  void set_known_packs(storage::KnownPacks* record) { known_packs_ = record; }

  // One snapshot; see the header comment.
  Result<SnapshotResult> execute(const SnapshotMode& mode, bool full_rebuild,
                                 const SnapshotOptions& options);

  // The steps, for the passes and tests. plan() never fails.
  IngestionPlan plan(const scan::ScanContext& context, const SnapshotMode& mode);
  Result<IngestResult> ingest(const IngestionPlan& plan, SnapshotMode::Kind mode,
                              std::optional<std::source_location>& failed_at);
  Result<PublishOutcome> publish(std::vector<RelPathBuf> changed_paths, bool full_rebuild,
                                 bool write_index, const SnapshotOptions& options,
                                 std::optional<std::source_location>& failed_at);

  // The scan context of one call: the root, the codebase's ignore settings and rules.
  scan::ScanContext scan_context() const;

  storage::ShadowRepo& shadow() { return shadow_; }
  scan::SecondaryIndex& secondary_index() { return index_; }
  const std::string& blob_objects_dir() const { return blob_objects_dir_; }
  const SnapshotterConfig& config() const { return config_; }
  // The second (of the clock that stamps file times) in which the writer was built.
  uint32_t pass_started_secs() const { return pass_started_secs_; }

 private:
  IngestionPlan plan_startup(const scan::ScanContext& context);
  IngestionPlan plan_incremental(const scan::ScanContext& context, const PathSet& changes);

  storage::ShadowRepo& shadow_;
  scan::SecondaryIndex& index_;
  std::string blob_objects_dir_;
  scan::IgnoreNode ignore_node_;
  const SnapshotterConfig& config_;
  std::chrono::steady_clock::time_point requested_at_;
  ignore::UserEnv env_;
  GitCapturePlanner git_capture_;
  TreeCache* tree_cache_ = nullptr;
  bool* history_check_due_ = nullptr;
  storage::KnownPacks* known_packs_ = nullptr;
  uint32_t pass_started_secs_;
};

// The start-up read budget over the sizes of the files a start-up pass would read: their sum
// (saturating), leaving out files above kMaxFileSize (they are skipped unread); the error when
// it is above kStartupReadBudget.
Result<void> check_startup_budget(std::span<const uint64_t> sizes);

// The text that records a codebase's ignore settings beside each snapshot.
std::string ignore_config_text(const IgnoreConfig& config);

}  // namespace vorlan::engine
