#include "src/base/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "tests/support/bounded_run.h"

namespace vorlan::base {
namespace {

// The OS keeps a cut name, the thread itself sees its full name.
TEST(ThreadTest, NamesTheOsThreadAndKeepsTheFullName) {
  const struct {
    std::string_view name;
    std::string_view os_name;
  } cases[] = {
      {"short", "short"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"storage-budget-monitor", "storage-budget-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen_full, seen_os;
    NamedThread t(std::string(c.name), [&] {
      seen_full = current_thread_name();
      char buf[64] = {};
      ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
      seen_os = buf;
    });
    EXPECT_EQ(t.join(), nullptr);
    EXPECT_EQ(seen_full, c.name);
    EXPECT_EQ(seen_os, c.os_name);
  }
}

// A fault of one thread reaches the joiner only after every other thread has ended, and the
// first fault in start order wins when several threads fail.
TEST(ThreadTest, ScopedThreadsRethrowAfterJoiningAll) {
  std::latch first_failed(1);
  std::atomic<bool> late_done{false};
  ScopedThreads scope;
  scope.spawn("fails-first", [&] {
    first_failed.count_down();
    throw std::runtime_error("first");
  });
  scope.spawn("ends-late", [&] {
    first_failed.wait();
    for (int i = 0; i < 10000; ++i) std::this_thread::yield();
    late_done = true;
  });
  scope.spawn("fails-too", [&] {
    first_failed.wait();
    internal_fault("second");
  });
  try {
    scope.join();
    ADD_FAILURE() << "join did not rethrow";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  EXPECT_TRUE(late_done);
  EXPECT_EQ(scope.size(), 0u);
}

TEST(ThreadTest, NamedThreadHandsBackItsFault) {
  NamedThread t("faulty", [] { internal_fault("broken invariant"); });
  std::exception_ptr fault = t.join();
  ASSERT_NE(fault, nullptr);
  try {
    std::rethrow_exception(fault);
  } catch (const InternalFault& e) {
    EXPECT_STREQ(e.what(), "broken invariant");
    EXPECT_NE(std::string_view(e.where().file_name()).find("thread_test.cc"),
              std::string_view::npos);
  }
}

TEST(ThreadTest, AvailableCoresIsPositive) {
  auto n = available_cores();
  ASSERT_TRUE(n.has_value());
  EXPECT_GE(*n, 1u);
  EXPECT_LE(*n, std::thread::hardware_concurrency());
}

// The thread count policy: the cores, within [1, cap].
TEST(ThreadTest, WorkerThreadsFollowTheCoresWithinTheCap) {
  const size_t cores = available_cores().value_or(0);
  ASSERT_GE(cores, 1u);
  const struct {
    size_t cap, want;
  } cases[] = {{0, 1}, {1, 1}, {cores, cores}, {cores + 5, cores}, {8, std::min<size_t>(cores, 8)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    EXPECT_EQ(worker_threads(c.cap, 2), c.want);
  }
}

// When the system cannot start another thread, try_start_thread and try_spawn say so instead of
// throwing, and the work can still run on the caller. The child process of the test gets no room
// for another thread's stack.
TEST(ThreadTest, StartingWithoutRoomDegrades) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers need address space of their own";
#else
  const testing::BoundedRun run = testing::run_bounded([] {
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    if (pages == 0) return std::string("no statm");
    const rlim_t room = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (2 << 20);
    const struct rlimit limit = {room, room};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return std::string("no limit");
    // Stacks cached from threads that ended may still be handed out: hold threads until none
    // is left and the address space is full.
    std::latch release(1);
    std::vector<NamedThread> held;
    std::optional<std::error_code> refused;
    while (!refused && held.size() < 1000) {
      auto started = try_start_thread("holder", [&release] { release.wait(); });
      if (started) {
        held.push_back(std::move(*started));
      } else {
        refused = started.error();
      }
    }
    int ran = 0;
    const std::function<void()> work = [&] { ++ran; };
    ScopedThreads group;
    const bool spawned = group.try_spawn("no-room", work);
    if (!spawned) work();
    group.join();
    release.count_down();
    for (NamedThread& t : held) t.join();
    return fmt::format("refused {}, spawned {}, ran {}", refused.has_value(), spawned, ran);
  });
  ASSERT_TRUE(run.ended) << run.outcome;
  EXPECT_EQ(run.outcome, "refused true, spawned false, ran 1");
#endif
}

// A detached thread runs to its end on its own, and a fault that ends it is still reported.
TEST(ThreadTest, DetachedThreadRunsOnAndReportsItsFault) {
  struct Done {
    explicit Done(std::promise<void>* p) : ended(p) {}
    Done(const Done&) = delete;
    ~Done() { ended->set_value(); }
    std::promise<void>* ended;
  };
  std::latch go(1);
  std::promise<void> ended;
  std::future<void> ended_seen = ended.get_future();
  ::testing::internal::CaptureStderr();
  {
    auto done = std::make_shared<Done>(&ended);
    NamedThread t("detached-one", [&go, done] {
      go.wait();
      internal_fault("fault after detach");
    });
    t.detach();
    EXPECT_FALSE(t.joinable());
    EXPECT_EQ(t.join(), nullptr);
  }  // the handle is gone; the thread waits on `go`
  go.count_down();
  // The body, and `done` with it, is released only after the fault has been reported.
  ASSERT_EQ(ended_seen.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("vorlan: internal fault in thread 'detached-one' at "), std::string::npos)
      << err;
  EXPECT_NE(err.find("fault after detach"), std::string::npos) << err;
}

}  // namespace
}  // namespace vorlan::base
