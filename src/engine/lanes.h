// Lanes is the engine thread's side of its background lanes: it keeps the SchedulerPolicy,
// launches the scan and repack workers when they are due, applies what they send back, and stops
// waiting for them when the engine ends. The coordinator loop calls it at four points: how long
// to wait (deadline), a worker result that arrived (apply_worker_result), the end of each
// iteration (maintain: watchdogs, then launches) and the end of the loop (shutdown_workers).
//
// Scan results: a patch made before the latest snapshot pass is stale. The first stale patch is
// dropped and a new scan launched at once; when the patch of that immediate rescan is stale too,
// its paths are recorded (the next pass probes each against the current index, so nothing false
// gets in) and no further rescan is asked for, so scans never run back to back without end while
// snapshots come faster than a scan takes.
//
// Repacks: a refresh request is answered after the engine's own view of the pack directory has
// been re-read and the known-packs record names the merged pack and no longer the packs it
// supersedes (KnownPacks::note_merge), so the record is true whatever comes after the answer: the
// deletions, a close that never applies the worker's finish, a kill. Once the worker reports the
// superseded packs deleted, that view is re-read again at once, so the engine lets go of the
// descriptors and maps of the deleted packs and their disk space comes back.
//
// Threads: the engine thread only. Workers own what they use (copies and shared immutable
// data), never the Snapshotter, so one left running at shutdown touches nothing that goes away.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <system_error>

#include "src/engine/lane.h"
#include "src/engine/lane_clock.h"
#include "src/engine/lane_policy.h"
#include "src/engine/worker_harness.h"

namespace vorlan::engine {

class Snapshotter;

// Starts one worker; spawn_worker in the engine, a stand-in in tests.
using WorkerSpawner = std::function<std::expected<WorkerHandle, std::error_code>(
    Lane, uint64_t run_id, WorkerResultSender, WorkerJob)>;

class Lanes {
 public:
  // `results` is the engine inbox's sender that every launch copies; `clock` outlives this.
  Lanes(const SnapshotterConfig& config, WorkerResultSender results, LaneClock& clock,
        LaneLimits limits = {}, WorkerSpawner spawn = spawn_worker);

  // How long the loop may wait for a command or a worker result.
  LaneDuration deadline() const { return policy_.deadline(); }

  // Applies one result of a worker; `snapshot_epoch` counts the snapshot passes run so far. A
  // result of a run the lane no longer watches is dropped (a refresh request unanswered).
  void apply_worker_result(Snapshotter& snapshotter, WorkerResult result, uint64_t snapshot_epoch);

  // The watchdogs, then this iteration's launches.
  void maintain(Snapshotter& snapshotter, uint64_t snapshot_epoch);

  // Drops the inbox sender, then waits for each worker still out (scan, shadow, blob), checking
  // every `shutdown_poll` and giving up once more than `shutdown_grace` whole seconds have passed
  // for it (so about 5 s): a finished thread is joined, an unfinished one runs on by itself.
  void shutdown_workers();

  const SchedulerPolicy& policy() const { return policy_; }

 private:
  void launch_scan(Snapshotter& snapshotter, uint64_t snapshot_epoch, bool rescan);
  void launch_repack(Snapshotter& snapshotter, Lane lane);
  void apply_scan_complete(Snapshotter& snapshotter, ScanComplete complete,
                           uint64_t snapshot_epoch);
  void apply_refresh_request(Snapshotter& snapshotter, Lane lane, RefreshRequest request);
  void apply_finished(Snapshotter& snapshotter, Lane lane, const RepackOutcome& outcome);
  // Starts `job` for `lane`: the lane runs it, or counts a failure when no thread could start.
  void start(Lane lane, uint64_t run_id, WorkerJob job);

  LaneClock& clock_;
  SchedulerPolicy policy_;
  WorkerResultSender results_;
  WorkerSpawner spawn_;
  // The run id of the scan launched at once after a stale patch, while it is out.
  std::optional<uint64_t> rescan_run_;
};

}  // namespace vorlan::engine
