/*
 * Decides when each lane may launch and tracks its worker, without starting or stopping threads
 * itself. A launch passes through `take_launches`, `take_run_id` and `on_started`; until the last
 * of these replaces the state, a due lane stays due and would be listed again. The outcome calls
 * then move the lane to idle or back-off, while `check_watchdogs` handles runs that overstay. All
 * of them work on the shared `lanes_` array, whose state variant also owns the worker handle.
 */
#include "src/engine/lane_policy.h"

#include <algorithm>
#include <string>

#include "src/base/metrics.h"

namespace vorlan::engine {

SchedulerPolicy::SchedulerPolicy(const LaneClock& clock, LaneLimits limits,
                                 std::optional<LaneDuration> scan_interval,
                                 std::optional<base::RepackLaneConfig> shadow_repack,
                                 std::optional<base::RepackLaneConfig> blob_repack)
    : clock_(clock),
      limits_(limits),
      scan_interval_(scan_interval),
      shadow_repack_(std::move(shadow_repack)),
      blob_repack_(std::move(blob_repack)) {
  // A default state is an idle lane that never ran, which is due at once; the timestamp makes the
  // first periodic scan wait a full interval.
  lanes_[index(Lane::kScan)].state = LaneIdle{.last_run = clock_.now()};
}

std::optional<LaneDuration> SchedulerPolicy::interval(Lane lane) const {
  switch (lane) {
    case Lane::kScan:
      return scan_interval_;
    case Lane::kShadowRepack:
      if (shadow_repack_) return shadow_repack_->interval;
      return std::nullopt;
    case Lane::kBlobRepack:
      if (blob_repack_) return blob_repack_->interval;
      return std::nullopt;
  }
  return std::nullopt;
}

bool SchedulerPolicy::out(Lane lane) const {
  const LaneState& s = lanes_[index(lane)].state;
  return std::holds_alternative<LaneRunning>(s) || std::holds_alternative<LaneTimedOut>(s);
}

bool SchedulerPolicy::is_current(Lane lane, uint64_t run_id) const {
  const auto* running = std::get_if<LaneRunning>(&lanes_[index(lane)].state);
  return running && running->run_id == run_id;
}

LaneDuration SchedulerPolicy::time_until_due(Lane lane, LaneDuration interval) const {
  const LaneInstant now = clock_.now();
  const LaneState& s = lanes_[index(lane)].state;
  if (const auto* idle = std::get_if<LaneIdle>(&s)) {
    if (!idle->last_run) return LaneDuration::zero();
    const LaneDuration elapsed = std::max(LaneDuration::zero(), now - *idle->last_run);
    // With a 60 s interval, a run 45 s ago leaves 15 s and one 70 s ago leaves zero. The clamp
    // matters because `due` tests for exactly zero.
    return std::max(LaneDuration::zero(), interval - elapsed);
  }
  if (const auto* backoff = std::get_if<LaneBackoff>(&s)) {
    return std::max(LaneDuration::zero(), backoff->until - now);
  }
  return LaneDuration::max();
}

bool SchedulerPolicy::due(Lane lane) const {
  const std::optional<LaneDuration> every = interval(lane);
  return every && !out(lane) && time_until_due(lane, *every) == LaneDuration::zero();
}

LaneDuration SchedulerPolicy::deadline() const {
  bool any_out = false;
  for (Lane lane : kAllLanes) any_out = any_out || out(lane);
  LaneDuration wait = LaneDuration::max();
  // A requested scan ignores the scan lane's interval and back-off, but while a scan worker is out
  // it cannot start, so the wait is then worked out from the other lanes.
  if (rescan_requested_ && !out(Lane::kScan)) {
    wait = LaneDuration::zero();
  } else {
    for (Lane lane : kAllLanes) {
      const std::optional<LaneDuration> every = interval(lane);
      if (!every || out(lane)) continue;
      wait = std::min(wait, time_until_due(lane, *every));
    }
  }
  if (any_out) wait = std::min(wait, limits_.watchdog_check);
  return wait;
}

std::vector<LaunchRequest> SchedulerPolicy::take_launches() {
  std::vector<LaunchRequest> launches;
  // While a scan is out the flag stays set, so the request is served by a later call instead of
  // being lost.
  if (rescan_requested_ && !out(Lane::kScan)) {
    rescan_requested_ = false;
    launches.push_back({.lane = Lane::kScan, .rescan = true});
  }
  if (due(Lane::kBlobRepack)) launches.push_back({.lane = Lane::kBlobRepack});
  if (due(Lane::kShadowRepack)) launches.push_back({.lane = Lane::kShadowRepack});
  // Listing the requested scan leaves the lane's state unchanged, so a periodic scan can be due in
  // the same call; without this check the lane would launch twice.
  const bool scan_listed =
      std::ranges::any_of(launches, [](const LaunchRequest& r) { return r.lane == Lane::kScan; });
  if (due(Lane::kScan) && !scan_listed) launches.push_back({.lane = Lane::kScan});
  return launches;
}

// Ids count up from 0 per lane and survive state changes, so `is_current` can tell a late result
// of an earlier run from the present one.
uint64_t SchedulerPolicy::take_run_id(Lane lane) { return lanes_[index(lane)].next_run_id++; }

void SchedulerPolicy::on_started(Lane lane, uint64_t run_id, WorkerHandle worker) {
  lanes_[index(lane)].state =
      LaneRunning{.run_id = run_id, .worker = std::move(worker), .started = clock_.now()};
}

void SchedulerPolicy::on_success(Lane lane) {
  LaneConfig& c = lanes_[index(lane)];
  c.state = LaneIdle{.last_run = clock_.now()};
  c.consecutive_failures = 0;
}

void SchedulerPolicy::back_off(Lane lane, LaneDuration by) {
  // Replacing the state lets a held worker go: its handle detaches.
  lanes_[index(lane)].state = LaneBackoff{.until = clock_.now() + by};
}

void SchedulerPolicy::on_failure(Lane lane) {
  LaneConfig& c = lanes_[index(lane)];
  // Counted before the lookup, since the table starts at one failure: with the default limits the
  // first waits 30 s, the second 60 s.
  ++c.consecutive_failures;
  back_off(lane, limits_.backoff_after(c.consecutive_failures));
}

void SchedulerPolicy::on_long_failure(Lane lane) {
  // The long wait skips the table but still lengthens the streak: an ordinary failure right after
  // a first refusal counts as the second and waits 60 s by default.
  ++lanes_[index(lane)].consecutive_failures;
  back_off(lane, limits_.refresh_abort_backoff);
}

void SchedulerPolicy::on_skipped(Lane lane) {
  lanes_[index(lane)].state = LaneIdle{.last_run = clock_.now()};
}

void SchedulerPolicy::check_watchdogs() {
  for (Lane lane : kAllLanes) {
    LaneConfig& c = lanes_[index(lane)];
    if (auto* running = std::get_if<LaneRunning>(&c.state)) {
      const LaneDuration limit =
          lane == Lane::kScan ? limits_.scan_watchdog : limits_.repack_watchdog;
      const LaneDuration lasted = std::max(LaneDuration::zero(), clock_.now() - running->started);
      if (lasted > limit) {
        base::metrics::counter("codebase_snapshot.client.maintenance.worker_timeout",
                               {{"lane", std::string(lane_name(lane))}});
        // The overrun is counted here, once; the back-off after the join reuses this count, where
        // `on_failure` would add a second failure for the same run.
        ++c.consecutive_failures;
        // Assigning the new state destroys the `LaneRunning` that `running` points into, so the
        // handle is moved out first.
        WorkerHandle worker = std::move(running->worker);
        c.state = LaneTimedOut{.worker = std::move(worker)};
      }
    }
    // Reads the state afresh, so a worker timed out just above whose thread has already ended is
    // joined in this same call. Checking `finished` first keeps the engine thread from blocking in
    // `join`.
    if (auto* timed_out = std::get_if<LaneTimedOut>(&c.state)) {
      if (!timed_out->worker.finished()) continue;
      (void)timed_out->worker.join();
      back_off(lane, limits_.backoff_after(c.consecutive_failures));
    }
  }
}

std::vector<WorkerHandle> SchedulerPolicy::take_workers() {
  std::vector<WorkerHandle> workers;
  for (Lane lane : kAllLanes) {
    LaneConfig& c = lanes_[index(lane)];
    if (auto* running = std::get_if<LaneRunning>(&c.state)) {
      workers.push_back(std::move(running->worker));
    } else if (auto* timed_out = std::get_if<LaneTimedOut>(&c.state)) {
      workers.push_back(std::move(timed_out->worker));
    } else {
      continue;
    }
    // Without a `last_run`, a configured lane is due at once, so a later `take_launches` would
    // list it again. Lanes that are backing off keep their state.
    c.state = LaneIdle{};
  }
  return workers;
}

}  // namespace vorlan::engine
