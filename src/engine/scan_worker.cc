#include "src/engine/scan_worker.h"

#include <chrono>
#include <vector>

#include "src/base/metrics.h"
#include "src/base/thread.h"
#include "src/base/trace.h"
#include "src/scan/change_detection.h"

namespace vorlan::engine {

void run_scan(ScanJob job, const WorkerResultSender& results) {
  base::trace::Span span("scan_worker");
  const auto start = std::chrono::steady_clock::now();
  const scan::IndexSlice slice(job.entries, job.path_bytes, job.index_mtime_secs);

  ScanPatch patch;
  {
    // The walk for files the index lacks runs beside the diff: the two read the same tree and
    // neither needs the other's answer. Without a thread it runs after the diff.
    base::ScopedThreads beside;
    auto discover = [&] { patch.discovered = slice.discover_paths(job.context); };
    const bool walking = beside.try_spawn("scan-discover", discover);
    std::vector<scan::DiffEntry> diffed = slice.diff(job.context);
    beside.join();
    if (!walking) discover();
    for (scan::DiffEntry& entry : diffed) {
      if (entry.reason.kind == scan::DiffReason::Kind::kUnreadable) continue;
      patch.changed.push_back(std::move(entry.path));
    }
  }

  const uint64_t entries = job.entries.size();
  span.record("entries_scanned", entries);
  span.record("changed_detected", static_cast<uint64_t>(patch.changed.size()));
  span.record("files_discovered", static_cast<uint64_t>(patch.discovered.size()));
  span.record("secondary_index_entries", entries);

  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  base::metrics::histogram("codebase_snapshot.client.scan.duration_ms",
                           static_cast<double>(ms < 0 ? 0 : ms));
  base::metrics::counter("codebase_snapshot.client.scan.attempts", {{"outcome", "success"}});

  // A gone engine drops the patch.
  (void)results(WorkerResult{
      .lane = Lane::kScan,
      .run_id = job.run_id,
      .body = ScanComplete{.patch = std::move(patch), .snapshot_epoch = job.snapshot_epoch}});
}

}  // namespace vorlan::engine
