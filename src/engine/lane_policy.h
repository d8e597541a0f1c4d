// SchedulerPolicy is the engine thread's record of its three lanes: per lane a state (idle,
// running, timed out, backing off), the next run id and the count of failures in a row, and for
// the engine as a whole the lanes' intervals and whether a scan was asked for at once. It answers
// when the next lane is due, which lanes to launch now, and moves a lane between states as its
// runs start, succeed, fail, are skipped or overrun their watchdog.
//
// Rules: an idle lane is due one interval after its last run (at once when it never ran); a
// backing-off lane when its back-off ends; a running or timed-out lane never. The n-th failure in
// a row backs off by the table of LaneLimits (30, 60, 120, 300 s, then 600 s); a success resets the
// count; a skip waits a full interval and leaves the count. A run longer than its watchdog (600 s
// scan, 1,800 s repack) is timed out: the worker is not stopped, and the lane stays unscheduled
// until its thread has ended, then backs off by the table.
//
// Threads: the engine thread only. Time comes from the LaneClock given at construction, which
// must outlive the policy.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "src/base/snapshotter_config.h"
#include "src/engine/lane.h"
#include "src/engine/lane_clock.h"
#include "src/engine/worker_harness.h"

namespace vorlan::engine {

struct LaneIdle {
  // When the lane last finished or was skipped; absent: never, and the lane is due at once.
  std::optional<LaneInstant> last_run;
};
struct LaneRunning {
  uint64_t run_id = 0;
  WorkerHandle worker;
  LaneInstant started;
};
struct LaneTimedOut {
  WorkerHandle worker;
};
struct LaneBackoff {
  LaneInstant until;
};
using LaneState = std::variant<LaneIdle, LaneRunning, LaneTimedOut, LaneBackoff>;

struct LaneConfig {
  LaneState state;
  uint64_t next_run_id = 0;
  uint32_t consecutive_failures = 0;
};

// One lane to launch in this iteration; `rescan` when it is the scan asked for at once.
struct LaunchRequest {
  Lane lane;
  bool rescan = false;
  friend bool operator==(const LaunchRequest&, const LaunchRequest&) = default;
};

class SchedulerPolicy {
 public:
  // The scan lane starts idle as if it had just run; the repack lanes as never run. A lane
  // without an interval (scan) or settings block (repack) is never scheduled.
  SchedulerPolicy(const LaneClock& clock, LaneLimits limits,
                  std::optional<LaneDuration> scan_interval,
                  std::optional<base::RepackLaneConfig> shadow_repack,
                  std::optional<base::RepackLaneConfig> blob_repack);

  const LaneConfig& lane(Lane lane) const { return lanes_[index(lane)]; }
  const LaneLimits& limits() const { return limits_; }
  std::optional<LaneDuration> interval(Lane lane) const;

  // Running or timed out: a worker of the lane is out.
  bool out(Lane lane) const;
  // Whether the lane is running the run `run_id`.
  bool is_current(Lane lane, uint64_t run_id) const;
  // Zero when due; the largest duration while a worker is out.
  LaneDuration time_until_due(Lane lane, LaneDuration interval) const;
  // How long the engine may wait before its next look at the lanes: zero for a requested scan,
  // else until the nearest due lane, at most `watchdog_check` while a worker is out; the largest
  // duration when nothing is scheduled.
  LaneDuration deadline() const;

  // The lanes to launch now, in order: a requested scan (the request is taken), the blob lane,
  // the shadow lane, the periodic scan.
  std::vector<LaunchRequest> take_launches();
  void request_rescan() { rescan_requested_ = true; }
  bool rescan_requested() const { return rescan_requested_; }

  // The run id of the next launch of `lane`.
  uint64_t take_run_id(Lane lane);
  // The lane runs `worker` as run `run_id`, from now.
  void on_started(Lane lane, uint64_t run_id, WorkerHandle worker);
  // Idle from now, failure count reset; a held worker is let go.
  void on_success(Lane lane);
  // One failure more; backs off by the table; a held worker is let go.
  void on_failure(Lane lane);
  // Idle from now with the count unchanged; a held worker is let go.
  void on_skipped(Lane lane);
  // One failure more, backing off by `limits().refresh_abort_backoff` instead of the table.
  void on_long_failure(Lane lane);

  // Times out running lanes past their limit (counting "...maintenance.worker_timeout"), then
  // joins the timed-out workers whose threads have finished and backs their lanes off.
  void check_watchdogs();

  // Takes the workers still out, scan, shadow, blob; their lanes become idle.
  std::vector<WorkerHandle> take_workers();

 private:
  static size_t index(Lane lane) { return static_cast<size_t>(lane); }
  // Due now (configured, no worker out, time_until_due zero).
  bool due(Lane lane) const;
  void back_off(Lane lane, LaneDuration by);

  const LaneClock& clock_;
  LaneLimits limits_;
  std::array<LaneConfig, 3> lanes_;
  std::optional<LaneDuration> scan_interval_;
  std::optional<base::RepackLaneConfig> shadow_repack_;
  std::optional<base::RepackLaneConfig> blob_repack_;
  bool rescan_requested_ = false;
};

}  // namespace vorlan::engine
