/*
 * Drives four tasks through one semaphore on a single io_context and checks the order in which
 * they log entering and leaving. Task "a" takes the permit and parks on a notify while the others
 * queue behind it; the test then cancels "b" and finally lets "a" go. Polling between these steps
 * lets the tasks settle before each check.
 */
#include "src/base/async_semaphore.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/base/cancellation_token.h"

namespace vorlan::base {
namespace {

// Waiters get the permit in the order they asked; a waiter cancelled in the queue withdraws and
// the one behind it moves up; a holder that leaves by an exception gives the permit back.
TEST(AsyncSemaphoreTest, FifoWithdrawalAndRaii) {
  asio::io_context io;
  AsyncSemaphore semaphore(io.get_executor());
  std::vector<std::string> log;
  AsyncNotify release_first(io.get_executor());
  bool first_may_go = false;

  auto holder = [&](std::string name, bool throws) -> asio::awaitable<void> {
    AsyncSemaphore::Permit permit = co_await semaphore.acquire();
    log.push_back(name + " in");
    if (name == "a") {
      while (!first_may_go) co_await release_first.wait();
    }
    log.push_back(name + " out");
    if (throws) throw std::runtime_error("holder failed");
  };
  auto ignore = [](std::exception_ptr) {};
  asio::co_spawn(io, holder("a", true), ignore);
  CancellationToken withdraw(io.get_executor());
  // The outer optional is empty until the race returns; the inner one is empty when the token won.
  std::optional<std::optional<int>> withdrawn;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto wait_for_permit = [&]() -> asio::awaitable<int> {
          AsyncSemaphore::Permit permit = co_await semaphore.acquire();
          log.push_back("b in");
          co_return 1;
        };
        withdrawn = co_await race_cancellation(withdraw, wait_for_permit());
      },
      ignore);
  asio::co_spawn(io, holder("c", false), ignore);
  asio::co_spawn(io, holder("d", false), ignore);
  io.poll();
  EXPECT_TRUE(semaphore.held());
  EXPECT_EQ(log, (std::vector<std::string>{"a in"}));

  // "a" still holds the permit here, so "b" is cancelled while queued, not after a grant.
  withdraw.cancel();
  io.poll();
  ASSERT_TRUE(withdrawn.has_value());
  EXPECT_FALSE(withdrawn->has_value());

  // Set before the notify, because "a" rechecks the flag when it wakes.
  first_may_go = true;
  release_first.notify();
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "a out", "c in", "c out", "d in", "d out"}));
  EXPECT_FALSE(semaphore.held());
}

}  // namespace
}  // namespace vorlan::base
