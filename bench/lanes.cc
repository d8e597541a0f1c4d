// vorlan-bench lanes TREE STORE [--uuid U] [--scans N] [--idle SECONDS]: one codebase's engine
// with its background lanes, driven through its handle. The lanes run on a clock this program can
// move forward (the steady clock plus an offset), so a periodic scan is made due at once; a
// worker starts through the engine's own launcher. Prints:
// - the open's wall time (start-up pass included); then, as the manager does, the memory the
//   start-up pass freed goes back to the system;
// - N (default 3) scan runs, each from the wake-up that launches it (index copy, rule set,
//   diff, walk) to its result, with the peak resident size while the scan ran;
// - the median and worst no-change `commit`, idle and while a scan and a blob repack run (the
//   blob repack is held back from the open until then; it merges the start-up pass's own packs,
//   at any age and however few there are);
// - the process's CPU time over SECONDS (default 60) of an idle engine, once the lanes have
//   merged what the commits left.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/measure.h"
#include "src/engine/async_snapshotter.h"
#include "src/engine/lane_clock.h"
#include "src/engine/snapshotter.h"

namespace vorlan::bench {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The steady clock, moved forward by hand.
class OffsetClock : public engine::LaneClock {
 public:
  engine::LaneInstant now() const override {
    return Clock::now() + engine::LaneDuration(offset_.load(std::memory_order_acquire));
  }
  bool wait_finished(const engine::WorkerDone& done, engine::LaneDuration timeout) override {
    return done.wait_for(timeout);
  }
  void jump(engine::LaneDuration by) { offset_.fetch_add(by.count(), std::memory_order_acq_rel); }

 private:
  std::atomic<engine::LaneDuration::rep> offset_{0};
};

// Counts the workers the engine starts and ends per lane; blob repacks wait until released.
struct Workers {
  std::mutex mu;
  std::condition_variable changed;
  int started[3] = {0, 0, 0};   // guarded by mu
  int finished[3] = {0, 0, 0};  // guarded by mu
  bool blob_released = false;   // guarded by mu

  void release_blob() {
    {
      std::lock_guard lock(mu);
      blob_released = true;
    }
    changed.notify_all();
  }
  int out() {
    int n = 0;
    for (int i = 0; i < 3; ++i) n += started[i] - finished[i];
    return n;
  }
  // Waits until `lane` has finished `n` runs.
  void wait_finished(engine::Lane lane, int n) {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return finished[static_cast<int>(lane)] >= n; });
  }
  // Waits up to `timeout` until `lane` has started more than `n` runs; whether it has.
  bool wait_started(engine::Lane lane, int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, timeout, [&] { return started[static_cast<int>(lane)] > n; });
  }
  // Waits up to `timeout` until more than `n` runs have started in all; whether they have.
  bool wait_any_started(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, timeout,
                            [&] { return started[0] + started[1] + started[2] > n; });
  }
  // The runs started so far in the given lanes.
  int started_in(std::initializer_list<engine::Lane> lanes) {
    std::lock_guard lock(mu);
    int n = 0;
    for (engine::Lane lane : lanes) n += started[static_cast<int>(lane)];
    return n;
  }
  void wait_none_out() {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return out() == 0; });
  }

  static engine::WorkerSpawner spawner(std::shared_ptr<Workers> w) {
    return [w](engine::Lane lane, uint64_t run_id, engine::WorkerResultSender results,
               engine::WorkerJob job) {
      const int i = static_cast<int>(lane);
      {
        std::lock_guard lock(w->mu);
        ++w->started[i];
      }
      w->changed.notify_all();
      return engine::spawn_worker(
          lane, run_id, std::move(results),
          [w, i, lane, job = std::move(job)](engine::WorkerResultSender s) mutable {
            if (lane == engine::Lane::kBlobRepack) {
              std::unique_lock lock(w->mu);
              w->changed.wait(lock, [&] { return w->blob_released; });
            }
            job(std::move(s));
            {
              std::lock_guard lock(w->mu);
              ++w->finished[i];
            }
            w->changed.notify_all();
          });
    };
  }
};

// Wakes the engine's loop: after this job it looks at its lanes.
void wake(const engine::AsyncSnapshotter& h) {
  (void)h.run<int>([](engine::Snapshotter&) { return 0; }).wait();
}

}  // namespace

int run_lanes(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: vorlan-bench lanes TREE STORE [--uuid U] [--scans N] [--idle SECONDS]\n",
               stderr);
    return 2;
  }
  const std::string tree = argv[0];
  SnapshotterConfig config;
  config.base_dir = argv[1];
  config.codebase_uuid = "bench";
  int scans = 3;
  int idle_secs = 60;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--uuid") == 0) config.codebase_uuid = argv[i + 1];
    if (std::strcmp(argv[i], "--scans") == 0) scans = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--idle") == 0) idle_secs = std::atoi(argv[i + 1]);
  }
  // The start-up pass's blob packs are merged however many it wrote (one per ingest worker), so
  // that the commits beside the repack always run beside a merge of the whole blob store.
  config.blob_repack->min_age = std::chrono::seconds(0);
  config.blob_repack->pack_count_threshold = 1;

  auto clock = std::make_shared<OffsetClock>();
  auto workers = std::make_shared<Workers>();
  engine::EngineSetup setup;
  setup.lanes = {.clock = clock, .limits = {}, .spawn = Workers::spawner(workers)};
  const auto start = Clock::now();
  auto opened = engine::AsyncSnapshotter::open(tree, std::move(config),
                                               engine::SnapshotOptions::defaults(), setup);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  const engine::AsyncSnapshotter& h = *opened;
  std::printf("open with start-up pass: %.3f s\n", ms_since(start) / 1e3);
  // As the manager does after an open: the start-up pass's freed memory goes back.
  (void)h.run<int>([](engine::Snapshotter&) { return ::malloc_trim(0); }).wait();
  auto entries = h.run<size_t>([](engine::Snapshotter& s) {
                    return s.secondary_index.index().entries().size();
                  }).wait();
  std::printf("tracked entries: %zu\n", entries && *entries ? **entries : 0);

  std::vector<double> idle;
  for (int i = 0; i < 20; ++i) {
    const auto t = Clock::now();
    if (!commit_ok(h)) return 1;
    idle.push_back(ms_since(t));
  }

  std::vector<double> runs;
  long peak = 0, before = 0;
  for (int i = 0; i < scans; ++i) {
    // The last scan's result is taken (as of now) before the clock moves.
    wake(h);
    reset_peak_rss();
    before = std::max(before, status_kib("VmRSS"));
    clock->jump(std::chrono::seconds(300));
    const auto t = Clock::now();
    wake(h);
    workers->wait_finished(engine::Lane::kScan, i + 1);
    runs.push_back(ms_since(t));
    peak = std::max(peak, peak_rss_kib());
  }
  std::printf(
      "scan run (index copy, rules, diff, walk): median %.1f ms over %d; peak RSS %.1f MB (%.1f "
      "MB before the scan)\n",
      percentile(runs, 0.5), scans, static_cast<double>(peak) / 1024.0,
      static_cast<double>(before) / 1024.0);

  // A scan and the held blob repack at once, commits beside them until both are done.
  const int blob_runs = workers->started_in({engine::Lane::kBlobRepack});
  const int scans_before = workers->started_in({engine::Lane::kScan});
  wake(h);
  clock->jump(std::chrono::seconds(300));
  wake(h);
  // The commits are timed only once the scan is out, so that they run beside it.
  if (!workers->wait_started(engine::Lane::kScan, scans_before, std::chrono::seconds(10))) {
    std::fputs("the scan did not start\n", stderr);
    return 1;
  }
  workers->release_blob();
  std::vector<double> busy;
  for (;;) {
    {
      std::lock_guard lock(workers->mu);
      if (workers->out() == 0 && !busy.empty()) break;
    }
    const auto t = Clock::now();
    if (!commit_ok(h)) return 1;
    busy.push_back(ms_since(t));
  }
  std::printf(
      "no-change commit: idle median %.2f ms (max %.2f); beside a scan%s: median %.2f ms (max "
      "%.2f) over %zu\n",
      percentile(idle, 0.5), percentile(idle, 1.0),
      blob_runs > 0 ? " and a blob repack" : " (no blob repack due)", percentile(busy, 0.5),
      percentile(busy, 1.0), busy.size());

  auto started = [&] {
    return workers->started_in(
        {engine::Lane::kScan, engine::Lane::kShadowRepack, engine::Lane::kBlobRepack});
  };
  // The commits above left a pack each in the shadow repository. Settled before the idle time is
  // counted: the clock moves past every lane's interval, the engine is woken and what starts is
  // waited for, again and again until a round starts no shadow repack (a scan starts in each;
  // the blob lane, with its threshold of one pack, would start in each too); then whatever the
  // last results made due, until nothing starts within a second.
  for (int round = 0; round < 100; ++round) {
    workers->wait_none_out();
    const int repacks_before = workers->started_in({engine::Lane::kShadowRepack});
    const int scans_started = workers->started_in({engine::Lane::kScan});
    clock->jump(std::chrono::seconds(600));
    wake(h);
    // The scan is launched last: its start shows that every lane has been looked at.
    workers->wait_started(engine::Lane::kScan, scans_started, std::chrono::seconds(10));
    workers->wait_none_out();
    if (workers->started_in({engine::Lane::kShadowRepack}) == repacks_before) break;
  }
  for (;;) {
    workers->wait_none_out();
    const int runs_before = started();
    wake(h);
    if (!workers->wait_any_started(runs_before, std::chrono::seconds(1))) break;
  }
  const int started_before = started();
  const double cpu_before = (cpu_seconds() * 1e3);
  std::this_thread::sleep_for(std::chrono::seconds(idle_secs));
  std::printf("idle engine: %.2f ms of CPU over %d s (%d workers started meanwhile)\n",
              (cpu_seconds() * 1e3) - cpu_before, idle_secs, started() - started_before);
  return 0;
}

}  // namespace vorlan::bench
