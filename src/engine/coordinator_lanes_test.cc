// The lanes as the engine thread runs them: launches between commands, worker results taken
// from the same inbox as the commands, and the end of the engine while a worker is out.
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/metrics.h"
#include "src/engine/async_snapshotter.h"
#include "src/engine/lane_fixture_test.h"
#include "src/engine/snapshotter.h"

namespace vorlan::engine {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing_support::files_ending;
using testing_support::make_packs;

// Watches the workers the engine starts: each waits at a gate for a permit before its job, and
// every result it sends is counted by kind ("request", "final") before it reaches the engine.
struct WorkerProbe {
  std::mutex mu;
  std::condition_variable changed;
  int permits = 0;                       // guarded by mu
  std::map<std::string, int> sent;       // guarded by mu
  std::optional<RepackOutcome> outcome;  // guarded by mu
  bool final_delivered = false;          // guarded by mu
  int launches = 0;                      // guarded by mu

  // Lets `n` more workers through the gate.
  void open_gate(int n = 1) {
    {
      std::lock_guard lock(mu);
      permits += n;
    }
    changed.notify_all();
  }
  // Waits until `kind` was sent `n` times.
  void wait_sent(const std::string& kind, int n) {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return sent[kind] >= n; });
  }

  void wait_launched(int n) {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return launches >= n; });
  }

  static WorkerSpawner spawner(std::shared_ptr<WorkerProbe> probe) {
    return [probe](Lane lane, uint64_t run_id, WorkerResultSender results, WorkerJob job) {
      {
        std::lock_guard lock(probe->mu);
        ++probe->launches;
      }
      probe->changed.notify_all();
      WorkerResultSender watched = [probe, results](WorkerResult r) {
        const bool request = std::holds_alternative<RefreshRequest>(r.body);
        std::optional<RepackOutcome> outcome;
        if (auto* f = std::get_if<RepackFinished>(&r.body)) outcome = f->outcome;
        const bool delivered = results(std::move(r));
        {
          std::lock_guard lock(probe->mu);
          ++probe->sent[request ? "request" : "final"];
          if (!request) {
            probe->outcome = outcome;
            probe->final_delivered = delivered;
          }
        }
        probe->changed.notify_all();
        return delivered;
      };
      return spawn_worker(lane, run_id, std::move(watched),
                          [probe, job = std::move(job)](WorkerResultSender s) mutable {
                            {
                              std::unique_lock lock(probe->mu);
                              probe->changed.wait(lock, [&] { return probe->permits > 0; });
                              --probe->permits;
                            }
                            job(std::move(s));
                          });
    };
  }
};

// Holds a job on the engine thread until released.
struct Holder {
  std::latch entered{1};
  std::latch released{1};
  std::move_only_function<int(Snapshotter&)> job() {
    return [this](Snapshotter&) {
      entered.count_down();
      released.wait();
      return 0;
    };
  }
};

struct LaneEngine {
  testing::TempDir tmp;
  std::string tree = tmp / "tree";
  std::shared_ptr<EngineLife> life = std::make_shared<EngineLife>();
  std::shared_ptr<WorkerProbe> probe = std::make_shared<WorkerProbe>();
  std::vector<std::string> ids;  // blobs of the packs made before the start-up pass

  LaneEngine() { testing::write_file(tree + "/a.txt", "a\n"); }
  ~LaneEngine() {
    probe->open_gate(100);  // a test that failed early must not leave a worker at the gate
    life->wait();
  }

  std::string shadow_packs() const { return tmp / "base/codebases/cb/objects/pack"; }

  // An engine whose shadow repository holds five more packs than its start-up pass writes.
  AsyncSnapshotter open(const std::function<void(SnapshotterConfig&)>& adjust,
                        std::shared_ptr<LaneClock> clock, bool with_packs) {
    SnapshotterConfig c;
    c.base_dir = tmp / "base";
    c.codebase_uuid = "cb";
    adjust(c);
    EngineSetup setup{
        .dispatch = nullptr,
        .env = ignore::UserEnv{.home = tmp / "home", .xdg_config_home = {}},
        .prepare = nullptr,
        .life = life,
        .lanes = {.clock = std::move(clock), .limits = {}, .spawn = WorkerProbe::spawner(probe)}};
    if (with_packs) {
      setup.prepare = [this](Snapshotter&) {
        ids = make_packs(tmp / "scratch", shadow_packs(), 5);
      };
    }
    auto opened =
        AsyncSnapshotter::open(tree, std::move(c), SnapshotOptions::defaults(), std::move(setup));
    EXPECT_TRUE(opened.has_value()) << opened.error().debug();
    return std::move(*opened);
  }
};

void shadow_lane_only(SnapshotterConfig& c) {
  c.shadow_repack->min_age = seconds(0);
  c.blob_repack.reset();
  c.scan_interval.reset();
}

template <typename R>
R wait_job(base::OneShotReceiver<JobOutcome<R>> reply) {
  auto answered = reply.wait();
  EXPECT_TRUE(answered.has_value() && answered->has_value());
  return answered && *answered ? std::move(**answered) : R{};
}

// Lines of /proc/self/maps and descriptors of this process that hold a deleted file under `dir`.
std::vector<std::string> deleted_under(const std::string& dir) {
  std::vector<std::string> out;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(dir) != std::string::npos && line.find("(deleted)") != std::string::npos) {
      out.push_back(line);
    }
  }
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (!ec && target.find(dir) != std::string::npos && target.ends_with("(deleted)")) {
      out.push_back(target);
    }
  }
  return out;
}

// While a job holds the engine, the repack's request waits and the superseded packs stay; once
// the engine answers, they go, every object still reads through the engine's store, and the
// engine holds nothing of the deleted packs. git finds the directory sound.
TEST(CoordinatorLanesTest, SupersededPacksStayUntilTheEngineAnswers) {
  LaneEngine e;
  auto clock = std::make_shared<FakeLaneClock>();
  AsyncSnapshotter engine = e.open(shadow_lane_only, clock, true);
  e.probe->wait_launched(1);
  Holder holder;
  auto held = engine.run<int>(holder.job());
  holder.entered.wait();
  const size_t before = files_ending(e.shadow_packs(), ".pack").size();
  ASSERT_GE(before, 5u);
  e.probe->open_gate();
  e.probe->wait_sent("request", 1);
  EXPECT_EQ(files_ending(e.shadow_packs(), ".pack").size(), before + 1);
  EXPECT_EQ(files_ending(e.shadow_packs(), ".idx").size(), before + 1);
  holder.released.count_down();
  wait_job(std::move(held));
  e.probe->wait_sent("final", 1);
  {
    std::lock_guard lock(e.probe->mu);
    ASSERT_TRUE(e.probe->outcome.has_value());
    EXPECT_EQ(e.probe->outcome->kind, RepackOutcome::Kind::kMerged);
    EXPECT_EQ(e.probe->outcome->packs_merged, before);
  }
  EXPECT_EQ(files_ending(e.shadow_packs(), ".pack").size(), 1u);
  // Runs after the engine has taken the outcome, which came first.
  const std::vector<std::string> ids = e.ids;
  std::vector<std::string> held_after =
      wait_job(engine.run<std::vector<std::string>>([&](Snapshotter& s) {
        for (const auto& hex : ids) {
          auto found = s.shadow.objects().find(*git::ObjectId::from_hex(hex));
          EXPECT_TRUE(found.has_value() && found->has_value()) << hex;
        }
        return deleted_under(e.shadow_packs());
      }));
  EXPECT_EQ(held_after, std::vector<std::string>{});
  for (const auto& pack : files_ending(e.shadow_packs(), ".pack")) {
    testing::git(e.tmp / "", {"verify-pack", "-v", pack});
  }
}

// The last handle goes while the repack waits for its answer: the engine ends without taking
// the request, the worker sees it closed and keeps every pack, and the engine is gone well
// within the grace period.
TEST(CoordinatorLanesTest, LastHandleDroppedWhileARepackWaits) {
  LaneEngine e;
  std::optional<AsyncSnapshotter> engine = e.open(shadow_lane_only, nullptr, true);
  e.probe->wait_launched(1);
  Holder holder;
  auto held = engine->run<int>(holder.job());
  holder.entered.wait();
  const size_t before = files_ending(e.shadow_packs(), ".pack").size();
  e.probe->open_gate();
  e.probe->wait_sent("request", 1);
  engine.reset();
  const auto released = std::chrono::steady_clock::now();
  holder.released.count_down();
  ASSERT_TRUE(e.life->wait_until(released + seconds(60)));
  EXPECT_LT(std::chrono::steady_clock::now() - released, seconds(5));
  std::lock_guard lock(e.probe->mu);
  ASSERT_TRUE(e.probe->outcome.has_value());
  EXPECT_EQ(e.probe->outcome->kind, RepackOutcome::Kind::kRefreshAborted);
  EXPECT_FALSE(e.probe->final_delivered);
  EXPECT_EQ(files_ending(e.shadow_packs(), ".pack").size(), before + 1);
}

// A scan overtaken by a snapshot job is dropped and a new scan launched at once; an upload job
// (not a snapshot) leaves the patch fresh, and it lands in the change buffer.
TEST(CoordinatorLanesTest, OnlySnapshotJobsMakeAScanStale) {
  const struct {
    std::string name;
    bool is_snapshot;
    bool recorded;
    int launches;
  } cases[] = {{"upload job", false, true, 1}, {"snapshot job", true, false, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::metrics::ScopedTestRecorder metrics;
    LaneEngine e;
    auto clock = std::make_shared<FakeLaneClock>();
    AsyncSnapshotter engine = e.open(
        [](SnapshotterConfig& cfg) {
          cfg.shadow_repack.reset();
          cfg.blob_repack.reset();
        },
        clock, false);
    testing::write_file(e.tree + "/new.txt", "found by the scan\n");
    // A job runs only once the loop, and with it the scan's clock, has started.
    wait_job(engine.run<int>([](Snapshotter&) { return 0; }));
    clock->advance(seconds(300));
    // Wakes the loop: the scan is launched after this job, and waits at the gate.
    wait_job(engine.run<int>([](Snapshotter&) { return 0; }));
    e.probe->wait_launched(1);
    wait_job(engine.run<int>([](Snapshotter&) { return 0; }, c.is_snapshot));
    e.probe->open_gate();
    e.probe->wait_sent("final", 1);
    auto state = wait_job(engine.run<std::pair<bool, int>>([&](Snapshotter& s) {
      bool found = false;
      for (const auto& p : s.changes.paths()) found = found || p.str() == "new.txt";
      std::lock_guard lock(e.probe->mu);
      return std::make_pair(found, e.probe->launches);
    }));
    EXPECT_EQ(state.first, c.recorded);
    EXPECT_EQ(state.second, c.launches);
    EXPECT_EQ(metrics->counter_total("codebase_snapshot.client.scan.stale_patch_dropped"),
              c.recorded ? 0u : 1u);
    if (c.launches == 2) {
      // The rescan runs once let through; its patch is fresh.
      e.probe->open_gate();
      e.probe->wait_sent("final", 2);
      EXPECT_TRUE(wait_job(engine.run<bool>([](Snapshotter& s) {
        for (const auto& p : s.changes.paths()) {
          if (p.str() == "new.txt") return true;
        }
        return false;
      })));
    }
  }
}

}  // namespace
}  // namespace vorlan::engine
