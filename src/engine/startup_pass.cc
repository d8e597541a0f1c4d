/*
 * Runs a codebase's start-up snapshot and, around it, exchanges index baselines through the shared
 * root. startup() packs loose objects, adopts a baseline or obtains the lease, writes the
 * snapshot, then offers the resulting index for publishing. The lease passes from
 * adopt_baseline_or_lease() to startup(), which holds it until it returns; its presence selects
 * the rules publish_baseline() applies. An error from the lease step or the snapshot ends the
 * start-up, while an unpublished baseline does not.
 */
#include "src/engine/startup_pass.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "src/base/file_lock.h"
#include "src/base/in_its_place.h"
#include "src/base/metrics.h"
#include "src/base/trace.h"
#include "src/engine/loose_packing.h"
#include "src/engine/snapshot_pass.h"
#include "src/engine/snapshotter.h"
#include "src/scan/ignore_defaults.h"

namespace vorlan::engine {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kBaselineLockStep = std::chrono::milliseconds(5);
constexpr auto kBaselineLockPatience = std::chrono::milliseconds(100);

double millis_since(Clock::time_point start) {
  auto elapsed = Clock::now() - start;
  if (elapsed < Clock::duration::zero()) return 0;
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

// "baseline.lock" for a codebase without the lease: tried every 5 ms, given up after 100 ms.
std::optional<FileLock> try_baseline_lock(const storage::SharedRoot& root) {
  const auto start = Clock::now();
  for (;;) {
    auto lock = FileLock::try_acquire(root.baseline_lock_path());
    // The outer result is empty when the attempt itself failed, which ends the loop at once; an
    // empty inner optional means another holder has the lock, and only that is retried.
    if (!lock) return std::nullopt;
    if (*lock) return std::move(**lock);
    if (Clock::now() - start >= kBaselineLockPatience) return std::nullopt;
    std::this_thread::sleep_for(kBaselineLockStep);
  }
}

// The marker and the baseline are separate files, so a marker alone does not prove there is a
// baseline to adopt. Any stat failure counts as absent.
bool baseline_file_present(const storage::SharedRoot& root) {
  struct stat st;
  return ::stat((root.path() + "/" + std::string(storage::SharedRoot::kBaselineFile)).c_str(),
                &st) == 0;
}

}  // namespace

void emit_startup_metrics(std::string_view outcome, double duration_ms) {
  const base::metrics::Labels labels = {{"outcome", std::string(outcome)}};
  base::metrics::counter(kStartupAttemptsMetric, labels);
  base::metrics::histogram(kStartupDurationMetric, duration_ms, labels);
}

// Integer division keeps the floor of 512 up to 10259 entries; 10260 gives 513.
uint64_t republish_threshold(uint64_t entry_count) {
  return std::max<uint64_t>(512, entry_count / 20);
}

Result<std::optional<storage::InitLease>> adopt_baseline_or_lease(Snapshotter& s) {
  if (!s.secondary_index.index().entries().empty()) return std::nullopt;
  const std::string fingerprint = scan::ignore_config_hash(s.config.ignore);
  if (auto baseline = s.shared_root.try_adopt_baseline(fingerprint)) {
    s.try_adopt_shared_index(*baseline);
    return std::nullopt;
  }
  storage::InitLease lease = VORLAN_TRY(storage::InitLease::acquire(s.shared_root));
  // Another codebase of the tree may have published while this one waited for the lock.
  if (auto baseline = s.shared_root.try_adopt_baseline(fingerprint)) {
    { storage::InitLease released = std::move(lease); }
    // The lock is already free here, so codebases waiting for it are not held up by the adoption.
    s.try_adopt_shared_index(*baseline);
    return std::nullopt;
  }
  return std::optional<storage::InitLease>(std::move(lease));
}

bool publish_baseline(Snapshotter& s, bool leased, const SnapshotResult& first) {
  const uint64_t entry_count = s.secondary_index.index().entries().size();
  // An index without a recorded time counts as 0, so a marker with any non-negative time passes as
  // at least as new.
  const int64_t index_mtime = s.secondary_index.index_mtime_secs().value_or(0);
  const std::string fingerprint = scan::ignore_config_hash(s.config.ignore);
  std::optional<FileLock> lock;
  if (leased) {
    auto held = FileLock::acquire_blocking(s.shared_root.baseline_lock_path());
    if (!held) return false;
    lock.emplace(std::move(*held));
  } else {
    // Tested before the lock is tried, so a small change costs no waiting. With 100000 entries,
    // 4999 changes stop here and 5000 go on.
    if (first.blobs_written + first.index_removals < republish_threshold(entry_count)) {
      return false;
    }
    lock = try_baseline_lock(s.shared_root);
    if (!lock) return false;
  }
  // Read under the lock, which stays held until return, so no other publisher following the
  // protocol can replace the baseline between this comparison and the write.
  std::optional<storage::BaselineMarker> marker = s.shared_root.read_baseline_marker();
  bool write;
  if (leased) {
    // Only a baseline of the same configuration at least as new as this index is kept.
    write = !(marker && marker->ignore_config_hash == fingerprint &&
              marker->index_written_at >= index_mtime && baseline_file_present(s.shared_root));
  } else {
    // Unlike the leased case, a marker of another configuration is left in place. Equal times do
    // not rewrite either.
    write = !marker ||
            (marker->ignore_config_hash == fingerprint && marker->index_written_at < index_mtime);
  }
  if (!write) return false;
  return s.shared_root
      .write_baseline_and_marker(s.index_path(), entry_count, fingerprint, index_mtime)
      .has_value();
}

Result<void> Snapshotter::startup(const SnapshotOptions& options) {
  const auto start = Clock::now();
  // Declared before the lease and the snapshot result, so it is destroyed after both.
  const FreedMemoryReturn freed;
  {
    // The inner scope ends this borrow before the baseline step and the snapshot begin.
    auto external = shadow.borrow_external();
    pack_loose_objects(blob_objects_dir, *external);
  }
  auto lease = adopt_baseline_or_lease(*this);
  if (!lease) {
    // Something in the place of the shared root's "init.lock" fails every start of a codebase
    // that has to take it, and the answer only lists the codebase as rejected: say what it is.
    const std::string lock_path = shared_root.init_lock_path();
    if (std::optional<std::string> what =
            base::what_is_in_the_way(lock_path, /*for_writing=*/true)) {
      say_cannot_be_taken(base::InItsPlace("unable to lock " + lock_path, lock_path, *what));
    }
    // No snapshot was attempted, so the flags and the metrics stay untouched.
    base::trace::record_error(lease.error(), std::source_location::current());
    return Err(std::move(lease.error()));
  }

  Result<SnapshotResult> first = [&]() -> Result<SnapshotResult> {
    try {
      return write(SnapshotMode::startup(), /*full_rebuild=*/true, options);
    } catch (...) {
      // A fault of the writer fails the pass as an error would; the locks go with the scope.
      needs_full_scan = true;
      last_pass_failed = true;
      emit_startup_metrics("error", millis_since(start));
      throw;
    }
  }();
  if (!first) {
    needs_full_scan = true;
    last_pass_failed = true;
    emit_startup_metrics("error", millis_since(start));
    base::trace::record_error(first.error(), std::source_location::current());
    return Err(std::move(first.error()));
  }
  needs_full_scan = false;
  last_pass_failed = false;
  // Runs after the snapshot has succeeded, with the lease still held if there is one. The result
  // is ignored, and the recorded duration includes any wait for the lock.
  publish_baseline(*this, lease->has_value(), *first);
  emit_startup_metrics("success", millis_since(start));
  return {};
}

}  // namespace vorlan::engine
