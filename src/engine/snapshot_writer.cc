/*
 * Drives one snapshot pass from start to end. execute() turns a mode into a per-path plan, gives
 * the plan to ingest, and passes the changed paths that ingest returns on to publish. A step that
 * fails ends the pass with its own error, so publish does not run after a failed ingest. On
 * success the counters of both steps are merged into one result.
 */
#include "src/engine/snapshot_writer.h"

#include <time.h>

#include "src/base/trace.h"

namespace vorlan::engine {
namespace {

// Now, in whole seconds of the coarse real-time clock: the kernel stamps file times from it (or
// from a finer clock that is never behind it), so a file written after this call carries this
// second or a later one. Its low 32 bits, as an index entry records a file's time.
uint32_t coarse_now_secs() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  // The cast wraps modulo 2^32: second 4294967301 would become 5.
  return static_cast<uint32_t>(now.tv_sec);
}

}  // namespace

// The shadow repository, the index and the config are held by reference and must outlive the
// writer; the other arguments are stored as its own members.
SnapshotWriter::SnapshotWriter(storage::ShadowRepo& shadow, scan::SecondaryIndex& secondary_index,
                               std::string blob_objects_dir, scan::IgnoreNode ignore_node,
                               const SnapshotterConfig& config,
                               std::chrono::steady_clock::time_point requested_at,
                               ignore::UserEnv env)
    : shadow_(shadow),
      index_(secondary_index),
      blob_objects_dir_(std::move(blob_objects_dir)),
      ignore_node_(std::move(ignore_node)),
      config_(config),
      requested_at_(requested_at),
      env_(std::move(env)),
      pass_started_secs_(coarse_now_secs()) {}

scan::ScanContext SnapshotWriter::scan_context() const {
  return scan::ScanContext{.root = shadow_.work_tree(),
                           .ignore = config_.ignore,
                           .ignore_node = ignore_node_,
                           .env = env_};
}

Result<SnapshotResult> SnapshotWriter::execute(const SnapshotMode& mode, bool full_rebuild,
                                               const SnapshotOptions& options) {
  // 1.-5. What to do, per path.
  IngestionPlan plan = [&] {
    const scan::ScanContext context = scan_context();
    IngestionPlan p = this->plan(context, mode);
    // The hook edits p in place, so its actions are counted in the trace fields below and ingested
    // with the rest.
    if (git_capture_) git_capture_(*this, mode.kind(), p);
    return p;
  }();
  base::trace::record("actions_reuse_or_read", plan.count(IngestAction::Kind::kReuseOrRead));
  base::trace::record("actions_read", plan.count(IngestAction::Kind::kRead));
  base::trace::record("actions_remove", plan.count(IngestAction::Kind::kRemove));
  base::trace::record("paths_skipped", plan.paths_skipped);

  // 6.
  std::optional<std::source_location> failed_at;
  Result<IngestResult> ingested = ingest(plan, mode.kind(), failed_at);
  if (!ingested) {
    // Recorded before the error is moved out into the return value.
    base::trace::record_error(ingested.error(), failed_at);
    return Err(std::move(ingested).error());
  }

  // 7.
  const bool write_index = ingested->index_changed || full_rebuild;
  // Clears any place ingest left behind, so a publish error is not recorded with it.
  failed_at.reset();
  // Only changed_paths is moved from here; the counters of `ingested` stay intact for the result
  // below.
  Result<PublishOutcome> published =
      publish(std::move(ingested->changed_paths), full_rebuild, write_index, options, failed_at);
  if (!published) {
    base::trace::record_error(published.error(), failed_at);
    return Err(std::move(published).error());
  }

  // 8.
  return SnapshotResult{.commit_id = published->commit_id,
                        .tree_id = published->tree_id,
                        .blobs_reused = ingested->blobs_reused,
                        .blobs_written = ingested->blobs_written,
                        .blobs_skipped = ingested->blobs_skipped,
                        .bytes_written = ingested->bytes_written,
                        .index_removals = ingested->index_removals,
                        .tree_upserts = published->tree_upserts,
                        .tree_removals = published->tree_removals,
                        .tree_strategy = published->tree_strategy,
                        .index_written = published->index_written};
}

}  // namespace vorlan::engine
