// LaneClock is the time source of an engine's lane scheduling: the monotonic instant, and the
// bounded wait for a worker's finished flag at shutdown. The engine uses the steady clock; tests
// put a FakeLaneClock in its place and move time by hand, so nothing in them sleeps.
//
// LaneLimits holds every duration of the scheduling policy: the watchdog limits, the back-off
// table, the long back-off after a refused refresh, the longest wait while a worker is out and
// the shutdown polls.
//
// Threads: the engine thread only (a test's fake is advanced on the test's thread while the
// engine thread is not inside the policy).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "src/engine/worker_harness.h"

namespace vorlan::engine {

using LaneInstant = std::chrono::steady_clock::time_point;
using LaneDuration = std::chrono::nanoseconds;

struct LaneLimits {
  // A run lasting strictly longer than this is given up on.
  LaneDuration scan_watchdog = std::chrono::seconds(600);
  LaneDuration repack_watchdog = std::chrono::seconds(1800);
  // The back-off after the n-th failure in a row, n = 1..4; later ones take `backoff_max`.
  std::array<LaneDuration, 4> backoff = {std::chrono::seconds(30), std::chrono::seconds(60),
                                         std::chrono::seconds(120), std::chrono::seconds(300)};
  LaneDuration backoff_max = std::chrono::seconds(600);
  // The shadow lane's back-off after its pack refresh was refused.
  LaneDuration refresh_abort_backoff = std::chrono::hours(6);
  // While a worker is out, the engine looks at the watchdogs at least this often.
  LaneDuration watchdog_check = std::chrono::seconds(30);
  // At shutdown each worker is checked this often, and given up once more than this many whole
  // seconds have passed.
  LaneDuration shutdown_poll = std::chrono::milliseconds(50);
  LaneDuration shutdown_grace = std::chrono::seconds(4);

  // The back-off after `failures` failures in a row (at least 1).
  LaneDuration backoff_after(uint32_t failures) const;
};

class LaneClock {
 public:
  virtual ~LaneClock() = default;
  virtual LaneInstant now() const = 0;
  // Waits at most `timeout` for `done`; true once it is set.
  virtual bool wait_finished(const WorkerDone& done, LaneDuration timeout) = 0;
};

class SteadyLaneClock : public LaneClock {
 public:
  LaneInstant now() const override { return std::chrono::steady_clock::now(); }
  bool wait_finished(const WorkerDone& done, LaneDuration timeout) override {
    return done.wait_for(timeout);
  }
};

// Time moves only when advanced; a wait for a worker returns at once and counts as `timeout`
// passed when the worker is not done. A test thread may advance it while an engine thread reads
// it.
class FakeLaneClock : public LaneClock {
 public:
  LaneInstant now() const override {
    return LaneInstant(LaneDuration(ticks_.load(std::memory_order_acquire)));
  }
  bool wait_finished(const WorkerDone& done, LaneDuration timeout) override {
    if (done.is_set()) return true;
    advance(timeout);
    waits_.fetch_add(1, std::memory_order_relaxed);
    return done.is_set();
  }
  void advance(LaneDuration by) { ticks_.fetch_add(by.count(), std::memory_order_acq_rel); }
  // How many waits timed out.
  uint64_t waits() const { return waits_.load(std::memory_order_relaxed); }

 private:
  std::atomic<LaneDuration::rep> ticks_{LaneDuration(std::chrono::hours(1000)).count()};
  std::atomic<uint64_t> waits_{0};
};

}  // namespace vorlan::engine
