/*
 * Runs one snapshot pass: it takes the buffered changes, decides between an incremental and a full
 * scan, refreshes the ignore rules and submodules if their sources changed, and hands the work to
 * write. Two flags carry over from pass to pass, needs_full_scan and last_pass_failed: a failure
 * sets both and puts the taken paths back, a success clears both. Either way the attempt is
 * counted and timed through record_metrics.
 */
#include "src/engine/snapshot_pass.h"

#include <malloc.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <unordered_set>

#include "src/base/metrics.h"
#include "src/base/trace.h"
#include "src/engine/snapshotter.h"
#include "src/storage/submodules.h"

namespace vorlan::engine {
namespace {

using Clock = std::chrono::steady_clock;

// The cool-down of a submodule's object directory, as at open.
constexpr uint64_t kSubmoduleRescanSecs = 5;

double millis_since(Clock::time_point start) {
  auto elapsed = Clock::now() - start;
  if (elapsed < Clock::duration::zero()) return 0;
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

}  // namespace

void record_metrics(std::string_view outcome, bool buffer_overflowed, uint64_t pending_changes,
                    std::string_view tree_strategy, double duration_ms) {
  const base::metrics::Labels labels = {
      {"outcome", std::string(outcome)},
      {"buffer_overflowed", buffer_overflowed ? "true" : "false"},
      {"tree_strategy", std::string(tree_strategy)},
  };
  base::metrics::counter(kSnapshotAttemptsMetric, labels);
  base::metrics::histogram(kSnapshotDurationMetric, duration_ms, labels);
  // The pending count is recorded without labels, unlike the two metrics above.
  base::metrics::histogram(kSnapshotPendingChangesMetric, static_cast<double>(pending_changes));
}

// malloc_trim(0) gives free heap memory back to the system and keeps no spare room at the top of
// the heap.
void return_freed_memory() { ::malloc_trim(0); }

Result<SnapshotResult> Snapshotter::snapshot(const SnapshotOptions& options) {
  const auto start = Clock::now();
  PendingChanges pending = changes.take();
  const uint64_t pending_count = pending.paths.size();
  // An overflowed buffer no longer lists every change, and new ignore rules can alter the standing
  // of files that did not change themselves, so in neither case is the path list enough.
  const bool full = pending.buffer_overflowed || pending.ignore_source_changed || needs_full_scan;
  const FreedMemoryReturn freed{.active = full};
  base::trace::record("pending_changes", pending_count);
  base::trace::record("buffer_overflowed", pending.buffer_overflowed);
  base::trace::record("ignore_source_changed", pending.ignore_source_changed);
  base::trace::record("needs_full_scan", full);

  if (pending.ignore_source_changed) {
    ignore_node = scan::IgnoreNode::create(shadow.work_tree(), config.ignore, user_env, rule_cache);
  }
  if (pending.submodules_changed) {
    std::vector<storage::SubmoduleInfo> found = storage::discover_submodules(shadow.work_tree());
    std::unordered_set<std::string> known;
    // Collected before set_submodules replaces the list, so that object directories already known
    // are not added again.
    for (const storage::SubmoduleInfo& sub : shadow.submodules()) known.insert(sub.objects_dir);
    auto external = shadow.borrow_external();
    for (const storage::SubmoduleInfo& sub : found) {
      if (known.contains(sub.objects_dir)) continue;
      struct stat st;
      if (::stat(sub.objects_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        external->add_source(sub.objects_dir, kSubmoduleRescanSecs);
      }
    }
    shadow.set_submodules(std::move(found));
  }

  // The taken paths are lent to the writer in the mode. However the writer ends without success
  // (an error, or a fault on its way to the job's boundary), they come back and the next pass
  // rebuilds in full.
  const SnapshotMode mode =
      full ? SnapshotMode::full() : SnapshotMode::incremental(std::move(pending.paths));
  // An incremental mode has moved the paths out of pending, so they must be read from the mode; a
  // full mode leaves them in pending.
  const PathSet& taken = full ? pending.paths : mode.changes();
  auto fail = [&] {
    for (const RelPathBuf& path : taken) changes.record_canonical(path);
    needs_full_scan = true;
    last_pass_failed = true;
    record_metrics("error", pending.buffer_overflowed, pending_count, kNoTreeStrategy,
                   millis_since(start));
  };
  Result<SnapshotResult> result = [&]() -> Result<SnapshotResult> {
    try {
      // last_pass_failed still describes the previous pass here; this function changes it after
      // write has ended.
      return write(mode, /*full_rebuild=*/last_pass_failed, options);
    } catch (...) {
      fail();
      throw;
    }
  }();
  if (!result) {
    fail();
    base::trace::record_error(result.error(), std::source_location::current());
    return result;
  }
  needs_full_scan = false;
  last_pass_failed = false;
  record_metrics("success", pending.buffer_overflowed, pending_count,
                 tree_strategy_name(result->tree_strategy), millis_since(start));
  return result;
}

}  // namespace vorlan::engine
