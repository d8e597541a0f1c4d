#include "src/engine/async_snapshotter.h"

#include <dirent.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/metrics.h"
#include "src/engine/fake_writer_test.h"
#include "src/engine/snapshot_pass.h"
#include "src/engine/snapshotter.h"
#include "tests/support/testing.h"

namespace vorlan::engine {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Engine threads of this process, by their OS name.
int engine_threads() {
  int n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "jor-snapshot-wo") ++n;
  }
  return n;
}

// An engine thread that has marked its end still has to return from its body; wait for the OS
// to see it gone, within a bound.
bool no_engine_threads_within(std::chrono::seconds bound) {
  const auto deadline = Clock::now() + bound;
  while (engine_threads() != 0) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

size_t packs_in(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".pack";
  return n;
}

// Holds a job on the engine thread until released.
struct Latch {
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

struct EngineFixture {
  testing::TempDir tmp;
  std::string tree = tmp / "tree";
  std::shared_ptr<EngineLife> life = std::make_shared<EngineLife>();

  EngineFixture() {
    testing::write_file(tree + "/a.txt", "a\n");
    testing::write_file(tree + "/dir/b.txt", "b\n");
  }
  // The engine must be gone before the scratch tree is.
  ~EngineFixture() { life->wait(); }

  SnapshotterConfig config(std::string uuid = "cb") {
    SnapshotterConfig c;
    c.base_dir = tmp / "base";
    c.codebase_uuid = std::move(uuid);
    return c;
  }
  EngineSetup setup(std::function<void(Snapshotter&)> prepare = nullptr) {
    return EngineSetup{.dispatch = nullptr,
                       .env = ignore::UserEnv{.home = tmp / "home", .xdg_config_home = {}},
                       .prepare = std::move(prepare),
                       .life = life};
  }
  AsyncSnapshotter open(SnapshotterConfig c) {
    auto opened = AsyncSnapshotter::open(tree, std::move(c), SnapshotOptions::defaults(), setup());
    EXPECT_TRUE(opened.has_value()) << opened.error().debug();
    return std::move(*opened);
  }
  AsyncSnapshotter open() { return open(config()); }
  std::string shadow_packs() { return tmp / "base/codebases/cb/objects/pack"; }
};

template <typename R>
JobOutcome<R> wait_job(base::OneShotReceiver<JobOutcome<R>> reply) {
  auto answered = reply.wait();
  EXPECT_TRUE(answered.has_value()) << "closed";
  if (!answered) return std::unexpected(JobFault{"closed"});
  return std::move(*answered);
}

// Open answers with the engine's error, or with the start-up panic, and the thread is gone
// afterwards; an empty codebase UUID starts no thread at all.
TEST(AsyncSnapshotterTest, FailedOpensLeaveNoThread) {
  const struct {
    std::string_view what;
    bool empty_uuid, empty_base, startup_fault;
    std::string_view debug;
  } cases[] = {
      {"empty uuid", true, false, false, "Config(MissingCodebaseUuid)"},
      {"open fails", false, true, false, "Config(MissingBaseDir)"},
      {"start-up fault", false, false, true,
       "Runtime(WorkerPanic(\"Worker thread panicked during startup\"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineFixture f;
    SnapshotterConfig config = f.config(c.empty_uuid ? "" : "cb");
    if (c.empty_base) config.base_dir.clear();
    testing_support::FakeWriter writer{.throw_fault = true};
    ::testing::internal::CaptureStderr();
    auto reply = AsyncSnapshotter::start(
        f.tree, std::move(config), SnapshotOptions::defaults(),
        f.setup([&](Snapshotter& s) { s.set_writer_for_testing(writer.fn()); }));
    if (c.empty_uuid) {
      EXPECT_EQ(engine_threads(), 0);
    }
    auto answered = reply.wait();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answered.has_value());
    ASSERT_FALSE(answered->has_value());
    EXPECT_EQ(answered->error().debug(), c.debug);
    // The engine state was destroyed, and its staged object flushed, before the answer.
    if (c.startup_fault) {
      EXPECT_EQ(packs_in(f.shadow_packs()), 1u);
    }
    f.life->wait();
    EXPECT_TRUE(no_engine_threads_within(std::chrono::seconds(10)));
    if (c.startup_fault) {
      EXPECT_EQ(answered->error().message(),
                "worker thread panicked: Worker thread panicked during startup");
      EXPECT_EQ(err,
                "vorlan: internal fault in thread 'jor-snapshot-worker' writer thread fault\n");
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

// An opener that gives up does not stop the start-up pass; the engine then ends by itself, as no
// handle is left.
TEST(AsyncSnapshotterTest, AbandonedOpenStillRunsTheStartupPass) {
  EngineFixture f;
  testing_support::FakeWriter writer;
  {
    auto reply = AsyncSnapshotter::start(
        f.tree, f.config(), SnapshotOptions::defaults(),
        f.setup([&](Snapshotter& s) { s.set_writer_for_testing(writer.fn()); }));
  }
  f.life->wait();
  ASSERT_EQ(writer.calls.size(), 1u);
  EXPECT_EQ(writer.calls[0].mode, SnapshotMode::Kind::kStartup);
}

// Jobs from two threads run one at a time, in the order the inbox received them.
TEST(AsyncSnapshotterTest, JobsFromTwoThreadsRunOneAtATimeInChannelOrder) {
  EngineFixture f;
  AsyncSnapshotter handle = f.open();
  Latch latch;
  auto held = handle.run(latch.job());
  latch.entered.wait();

  std::mutex send_mu;
  int next_ticket = 0;
  std::atomic<int> active{0};
  std::atomic<int> overlaps{0};
  std::vector<int> ran;  // touched on the engine thread only
  std::vector<base::OneShotReceiver<JobOutcome<int>>> replies[2];
  auto sender = [&](int side) {
    for (int i = 0; i < 50; ++i) {
      std::lock_guard lock(send_mu);
      const int ticket = next_ticket++;
      replies[side].push_back(handle.run<int>([&, ticket](Snapshotter&) {
        if (active.fetch_add(1) != 0) overlaps.fetch_add(1);
        ran.push_back(ticket);
        active.fetch_sub(1);
        return ticket;
      }));
    }
  };
  {
    AsyncSnapshotter copy = handle;
    std::thread a([&] { sender(0); });
    std::thread b([&, copy] {
      (void)copy;
      sender(1);
    });
    a.join();
    b.join();
  }
  latch.released.count_down();
  ASSERT_EQ(*wait_job(std::move(held)), 0);
  for (auto& side : replies) {
    for (auto& reply : side) EXPECT_TRUE(wait_job(std::move(reply)).has_value());
  }
  EXPECT_EQ(overlaps.load(), 0);
  ASSERT_EQ(ran.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[i], i);
}

// A job that throws fails alone: one report on standard error, the faulted outcome, and the next
// pass is full. A pass that throws inside commit answers WorkerPanic with the fault's text.
TEST(AsyncSnapshotterTest, AFaultingJobFailsAloneAndTheNextPassIsFull) {
  EngineFixture f;
  AsyncSnapshotter handle = f.open();
  ::testing::internal::CaptureStderr();
  auto faulted = wait_job(
      handle.run<int>([](Snapshotter&) -> int { throw std::runtime_error("job fault"); }, false));
  ASSERT_FALSE(faulted.has_value());
  EXPECT_EQ(faulted.error().message, "job fault");

  auto next = handle.commit(SnapshotOptions::defaults()).wait();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "vorlan: internal fault in thread 'jor-snapshot-worker' job fault\n");
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(next->has_value()) << next->error().debug();
  EXPECT_EQ((*next)->tree_strategy, TreeStrategy::kFull);

  testing_support::FakeWriter writer{.throw_fault = true};
  ASSERT_TRUE(wait_job(handle.run<int>([&](Snapshotter& s) {
                s.set_writer_for_testing(writer.fn());
                return 0;
              })).has_value());
  ::testing::internal::CaptureStderr();
  auto panicked = handle.commit(SnapshotOptions::defaults()).wait();
  ASSERT_TRUE(panicked.has_value());
  ASSERT_FALSE(panicked->has_value());
  EXPECT_EQ(panicked->error().debug(), "Runtime(WorkerPanic(\"writer thread fault\"))");
  auto flags = wait_job(handle.run<std::pair<bool, bool>>([](Snapshotter& s) {
    return std::pair{s.needs_full_scan, s.last_pass_failed};
  }));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("writer thread fault"),
            std::string::npos);
  EXPECT_EQ(*flags, std::pair(true, true));
}

// A storm of batches during a long job stays one queued message; past the buffer's capacity the
// next pass is a full one under the ignore rule that came with the storm.
TEST(AsyncSnapshotterTest, BatchStormDuringAJobOverflowsIntoAFullPass) {
  EngineFixture f;
  SnapshotterConfig config = f.config();
  config.max_pending_changes = 100;
  AsyncSnapshotter handle = f.open(std::move(config));
  testing::write_file(f.tree + "/secret.txt", "s\n");
  testing::write_file(f.tree + "/.quokkaignore", "secret.txt\n");

  base::metrics::ScopedTestRecorder metrics;
  Latch latch;
  auto held = handle.run(latch.job());
  latch.entered.wait();
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(handle.send_changed_paths({"p" + std::to_string(i % 150)}));
  }
  ASSERT_TRUE(handle.send_changed_paths({"secret.txt", ".quokkaignore"}));
  latch.released.count_down();
  ASSERT_TRUE(wait_job(std::move(held)).has_value());

  auto pending = wait_job(handle.run<std::pair<bool, size_t>>([](Snapshotter& s) {
    return std::pair{s.changes.buffer_overflowed(), s.changes.size()};
  }));
  EXPECT_EQ(*pending, std::pair(true, size_t{0}));
  auto pass = handle.commit(SnapshotOptions::defaults()).wait();
  ASSERT_TRUE(pass.has_value() && pass->has_value());
  // A full scan of the tree, edited into the parent's tree.
  EXPECT_EQ(metrics->counter_total(kSnapshotAttemptsMetric, {{"outcome", "success"},
                                                             {"buffer_overflowed", "true"},
                                                             {"tree_strategy", "incremental"}}),
            1u);
  auto names = wait_job(handle.run<std::vector<std::string>>([](Snapshotter& s) {
    std::vector<std::string> out;
    const auto& index = s.secondary_index.index();
    for (const auto& e : index.entries()) out.emplace_back(index.path(e));
    return out;
  }));
  EXPECT_EQ(*names, (std::vector<std::string>{".quokkaignore", "a.txt", "dir/b.txt"}));
}

// The last handle dropped while jobs wait: they run, the engine flushes what a job staged into a
// new pack, and only then shows its end.
TEST(AsyncSnapshotterTest, LastHandleDroppedRunsQueuedJobsThenFlushes) {
  EngineFixture f;
  std::optional<AsyncSnapshotter> handle = f.open();
  const size_t packs_before = packs_in(f.shadow_packs());
  Latch latch;
  auto held = handle->run(latch.job());
  latch.entered.wait();
  auto staged = handle->run<bool>([](Snapshotter& s) {
    return s.shadow.write_deduped(git::ObjectKind::kBlob, "staged, not flushed").has_value();
  });
  std::atomic<bool> abandoned_ran{false};
  {
    auto dropped = handle->run<int>([&](Snapshotter&) {
      abandoned_ran = true;
      return 0;
    });
  }
  std::vector<int> order;
  std::vector<base::OneShotReceiver<JobOutcome<int>>> queued;
  for (int i = 0; i < 200; ++i) {
    queued.push_back(handle->run<int>([&order, i](Snapshotter&) {
      order.push_back(i);
      return i;
    }));
  }
  handle.reset();
  EXPECT_FALSE(f.life->ended());
  latch.released.count_down();
  EXPECT_TRUE(*wait_job(std::move(staged)));
  for (auto& reply : queued) EXPECT_TRUE(wait_job(std::move(reply)).has_value());
  f.life->wait();
  EXPECT_TRUE(abandoned_ran);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(packs_in(f.shadow_packs()), packs_before + 1);
}

// Ended through the test seam while a job runs: the end shows only after the flush, and a later
// run answers closed at once.
TEST(AsyncSnapshotterTest, EndedEngineAnswersClosedWithoutWaiting) {
  EngineFixture f;
  AsyncSnapshotter handle = f.open();
  Latch latch;
  auto held = handle.run(latch.job());
  latch.entered.wait();
  handle.end_for_testing();
  EXPECT_FALSE(handle.ended());
  latch.released.count_down();
  ASSERT_TRUE(wait_job(std::move(held)).has_value());
  f.life->wait();
  EXPECT_TRUE(handle.ended());

  auto late = handle.run<int>([](Snapshotter&) { return 1; });
  EXPECT_EQ(late.try_receive().error(), base::OneShotError::kClosed);
  auto late_commit = handle.commit(SnapshotOptions::defaults());
  EXPECT_EQ(late_commit.try_receive().error(), base::OneShotError::kClosed);
  EXPECT_FALSE(handle.send_changed_paths({"a.txt"}));
}

}  // namespace
}  // namespace vorlan::engine
