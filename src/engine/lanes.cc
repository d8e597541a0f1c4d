#include "src/engine/lanes.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "src/base/in_its_place.h"
#include "src/base/metrics.h"
#include "src/base/said_once.h"
#include "src/engine/repack_worker.h"
#include "src/engine/scan_worker.h"
#include "src/engine/snapshot_pass.h"
#include "src/engine/snapshotter.h"
#include "src/scan/ignore_node.h"

namespace vorlan::engine {

Lanes::Lanes(const SnapshotterConfig& config, WorkerResultSender results, LaneClock& clock,
             LaneLimits limits, WorkerSpawner spawn)
    : clock_(clock),
      policy_(clock, limits, config.scan_interval, config.shadow_repack, config.blob_repack),
      results_(std::move(results)),
      spawn_(std::move(spawn)) {}

void Lanes::start(Lane lane, uint64_t run_id, WorkerJob job) {
  auto worker = spawn_(lane, run_id, results_, std::move(job));
  if (!worker) {
    policy_.on_failure(lane);
    return;
  }
  policy_.on_started(lane, run_id, std::move(*worker));
}

void Lanes::maintain(Snapshotter& snapshotter, uint64_t snapshot_epoch) {
  policy_.check_watchdogs();
  for (const LaunchRequest& request : policy_.take_launches()) {
    if (request.lane == Lane::kScan) {
      launch_scan(snapshotter, snapshot_epoch, request.rescan);
    } else {
      launch_repack(snapshotter, request.lane);
    }
  }
}

void Lanes::launch_scan(Snapshotter& snapshotter, uint64_t snapshot_epoch, bool rescan) {
  const uint64_t run_id = policy_.take_run_id(Lane::kScan);
  // Every scan launch also refreshes the rules that later snapshot passes use.
  snapshotter.ignore_node = scan::IgnoreNode::create(snapshotter.root(), snapshotter.config.ignore,
                                                     snapshotter.user_env, snapshotter.rule_cache);
  const git::IndexFile& index = snapshotter.secondary_index.index();
  ScanJob job{.entries = index.entries(),
              .path_bytes = index.path_bytes(),
              .index_mtime_secs = snapshotter.secondary_index.index_mtime_secs(),
              .context = scan::ScanContext{.root = snapshotter.root(),
                                           .ignore = snapshotter.config.ignore,
                                           .ignore_node = snapshotter.ignore_node,
                                           .env = snapshotter.user_env},
              .snapshot_epoch = snapshot_epoch,
              .run_id = run_id};
  rescan_run_.reset();
  start(Lane::kScan, run_id, [job = std::move(job)](WorkerResultSender results) mutable {
    run_scan(std::move(job), results);
  });
  if (rescan && policy_.is_current(Lane::kScan, run_id)) rescan_run_ = run_id;
}

void Lanes::launch_repack(Snapshotter& snapshotter, Lane lane) {
  const bool blob = lane == Lane::kBlobRepack;
  const std::optional<base::RepackLaneConfig>& settings =
      blob ? snapshotter.config.blob_repack : snapshotter.config.shadow_repack;
  if (!settings) return;
  const std::string target = blob ? "blob" : "shadow";
  const std::string pack_dir = blob ? snapshotter.blob_objects_dir + "/pack"
                                    : snapshotter.shadow.shadow_dir() + "/objects/pack";
  if (snapshotter.config.storage_budget_paused()) {
    base::metrics::counter("codebase_snapshot.client.repack.skipped_storage_budget_pause",
                           {{"target", target}});
    policy_.on_skipped(lane);
    return;
  }
  if (count_idx_files(pack_dir) < settings->pack_count_threshold) {
    policy_.on_skipped(lane);
    return;
  }
  std::optional<storage::MaintenanceLease> lease;
  if (blob) {
    const std::string lock_path = snapshotter.shared_root.maintenance_lock_path();
    auto held = storage::MaintenanceLease::try_acquire(snapshotter.shared_root);
    if (!held) {
      // Something no program of ours makes in the lock file's place skips every repack of the
      // blob store, which then piles up packs: said once, naming what to remove.
      if (std::optional<std::string> what = base::what_is_in_the_way(lock_path, true)) {
        base::say_once(lock_path, fmt::format("vorlan: the blob store cannot be repacked: {}\n",
                                              base::InItsPlace("unable to lock " + lock_path,
                                                               lock_path, std::move(*what))
                                                  .message()));
      }
      policy_.on_skipped(lane);
      return;
    }
    base::forget_said(lock_path);
    if (!*held) {
      base::metrics::counter("codebase_snapshot.client.maintenance.lock_contention",
                             {{"lane", "blobstore_repack"}});
      policy_.on_skipped(lane);
      return;
    }
    lease = std::move(*held);
  }
  const uint64_t run_id = policy_.take_run_id(lane);
  RepackJob job{.repacker = storage::GeometricRepacker::for_lane(pack_dir, *settings),
                .lease = std::move(lease),
                .blob = blob,
                .run_id = run_id};
  start(lane, run_id, [job = std::move(job)](WorkerResultSender results) mutable {
    run_repack(std::move(job), results);
  });
}

void Lanes::apply_worker_result(Snapshotter& snapshotter, WorkerResult result,
                                uint64_t snapshot_epoch) {
  // A run the watchdog gave up on, or one whose lane has moved on, changes nothing.
  if (!policy_.is_current(result.lane, result.run_id)) return;
  const Lane lane = result.lane;
  std::visit(
      [&](auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, ScanComplete>) {
          apply_scan_complete(snapshotter, std::move(body), snapshot_epoch);
          // The walk's threads freed what they listed into arenas of their own.
          return_freed_memory();
        } else if constexpr (std::is_same_v<T, RefreshRequest>) {
          apply_refresh_request(snapshotter, lane, std::move(body));
        } else if constexpr (std::is_same_v<T, RepackFinished>) {
          // No heap trim here: the worker's arena gave its top back as it freed, and a trim would
          // make an idle engine walk every arena only to fault the same pages in again later.
          apply_finished(snapshotter, lane, body.outcome);
        } else {
          policy_.on_failure(lane);
        }
      },
      result.body);
}

void Lanes::apply_scan_complete(Snapshotter& snapshotter, ScanComplete complete,
                                uint64_t snapshot_epoch) {
  const bool was_rescan = rescan_run_.has_value();
  rescan_run_.reset();
  const bool stale = complete.snapshot_epoch != snapshot_epoch;
  if (stale && !was_rescan) {
    base::metrics::counter("codebase_snapshot.client.scan.stale_patch_dropped");
    policy_.request_rescan();
  } else {
    for (RelPathBuf& path : complete.patch.changed) {
      snapshotter.changes.record_canonical(std::move(path));
    }
    for (RelPathBuf& path : complete.patch.discovered) {
      snapshotter.changes.record_canonical(std::move(path));
    }
  }
  policy_.on_success(Lane::kScan);
}

void Lanes::apply_refresh_request(Snapshotter& snapshotter, Lane lane, RefreshRequest request) {
  RefreshAck ack = RefreshAck::kProceed;
  const bool blob = lane == Lane::kBlobRepack;
  if (!blob) {
    if (!snapshotter.shadow.objects().refresh_packs()) ack = RefreshAck::kAbort;
  } else {
    // Read now, not at the next miss: the record names the merged pack from what the reader has.
    snapshotter.shadow.borrow_external()->refresh_source(snapshotter.blob_objects_dir);
  }
  if (ack == RefreshAck::kProceed) {
    // The record names the merged pack and forgets the packs it supersedes before they go, so
    // that it stays true whether or not this engine comes to apply the worker's finish.
    snapshotter.note_repack(blob ? 1 : 0, request.merged_packs);
  }
  if (!request.ack.send(ack)) policy_.on_failure(lane);
}

void Lanes::apply_finished(Snapshotter& snapshotter, Lane lane, const RepackOutcome& outcome) {
  switch (outcome.kind) {
    case RepackOutcome::Kind::kMerged:
      // Let go of the deleted packs now rather than at some later miss.
      if (lane == Lane::kShadowRepack) {
        (void)snapshotter.shadow.objects().refresh_packs();
      } else {
        snapshotter.shadow.borrow_external()->refresh_source(snapshotter.blob_objects_dir);
      }
      // The record no longer names the merged packs (the refresh saw to it); this look also
      // settles what else changed meanwhile.
      snapshotter.record_known_packs();
      [[fallthrough]];
    case RepackOutcome::Kind::kNothingToMerge:
      policy_.on_success(lane);
      return;
    case RepackOutcome::Kind::kRefreshAborted:
      if (lane == Lane::kShadowRepack) {
        base::metrics::counter("codebase_snapshot.client.repack.shadow_refresh_abort_long_backoff");
        policy_.on_long_failure(lane);
      } else {
        policy_.on_failure(lane);
      }
      return;
  }
}

void Lanes::shutdown_workers() {
  results_ = nullptr;
  const LaneLimits& limits = policy_.limits();
  for (WorkerHandle& worker : policy_.take_workers()) {
    const LaneInstant began = clock_.now();
    bool finished = worker.finished();
    // Given up once more than `shutdown_grace` whole seconds have passed: about a second more.
    while (!finished && std::chrono::floor<std::chrono::seconds>(clock_.now() - began) <=
                            limits.shutdown_grace) {
      finished = worker.done() && clock_.wait_finished(*worker.done(), limits.shutdown_poll);
    }
    // One not finished by then runs on: its thread is detached, and dropping the handle
    // leaves it alone.
    if (finished) (void)worker.join();
  }
  rescan_run_.reset();
}

}  // namespace vorlan::engine
