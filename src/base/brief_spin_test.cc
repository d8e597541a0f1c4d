#include "src/base/brief_spin.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace vorlan::base {
namespace {

using namespace std::chrono_literals;

// The look ends with the condition: at once when it holds, false once the budget is spent, and
// true when another thread makes it hold during the look. The lock is held again each time.
TEST(BriefSpinTest, EndsWithTheConditionOrTheBudget) {
  std::mutex mu;
  bool flag = true;
  std::unique_lock lock(mu);
  EXPECT_TRUE(spin_before_wait(lock, [&] { return flag; }));
  EXPECT_TRUE(lock.owns_lock());

  flag = false;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(spin_before_wait(
      lock, [&] { return flag; }, 2ms));
  EXPECT_TRUE(lock.owns_lock());
  if (!spinning_pays()) GTEST_SKIP() << "one core: the look is skipped";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2ms);

  std::atomic<bool> looking{false};
  std::thread setter([&] {
    while (!looking.load()) std::this_thread::yield();
    std::lock_guard inner(mu);
    flag = true;
  });
  // A budget far beyond what the other thread needs: the look ends when the flag is set.
  EXPECT_TRUE(spin_before_wait(
      lock,
      [&] {
        looking.store(true);
        return flag;
      },
      60s));
  EXPECT_TRUE(lock.owns_lock());
  lock.unlock();
  setter.join();
}

}  // namespace
}  // namespace vorlan::base
