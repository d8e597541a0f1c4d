#include "src/base/thread.h"

#include <pthread.h>

#include <atomic>
#include <latch>
#include <stdexcept>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vorlan::base
