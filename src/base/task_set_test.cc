#include "src/base/task_set.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/support/run_task.h"

namespace vorlan::base {
namespace {

using testing::run_task;

int started = 0;  // tasks of `after` that have begun waiting

// Waits for `gate` to be notified `rounds` times, then returns `value` or throws.
asio::awaitable<int> after(AsyncNotify* gate, int rounds, int value, std::vector<int>* trace) {
  ++started;
  for (int i = 0; i < rounds; ++i) co_await gate->wait();
  trace->push_back(value);
  if (value < 0) throw std::runtime_error("task " + std::to_string(value));
  co_return value;
}

// Yields to the io_context until `n` tasks of `after` have begun.
asio::awaitable<void> until_started(int n) {
  while (started < n) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Ends arrive in completion order, not spawn order; a thrown exception is a kFailed end.
TEST(TaskSetTest, EndsArriveInCompletionOrder) {
  asio::io_context context(1);
  auto ex = context.get_executor();
  std::vector<int> trace;
  auto ends = run_task(context, [&]() -> asio::awaitable<std::vector<std::string>> {
    started = 0;
    AsyncNotify a(ex), b(ex), c(ex);
    TaskSet<int> set(ex);
    set.spawn(after(&a, 1, 30, &trace));
    set.spawn(after(&b, 1, -10, &trace));
    set.spawn(after(&c, 1, 20, &trace));
    co_await until_started(3);
    std::vector<std::string> seen;
    for (AsyncNotify* gate : {&b, &c, &a}) {
      gate->notify();
      auto end = co_await set.next();
      seen.push_back(end->has_value() ? std::to_string(**end) : end->error().message());
    }
    EXPECT_FALSE((co_await set.next()).has_value());  // empty
    co_return seen;
  }());
  EXPECT_EQ(ends, (std::vector<std::string>{"task failed: task -10", "20", "30"}));
}

// Aborting a waiting task stops it at that suspension: the code after it never runs, the set drops
// its end, and a joined handle reports kCancelled. Destroying the set aborts what it holds.
TEST(TaskSetTest, AbortAndDestructionCancelAtTheNextSuspension) {
  asio::io_context context(1);
  auto ex = context.get_executor();
  std::vector<int> trace;
  bool ok = run_task(context, [&]() -> asio::awaitable<bool> {
    AsyncNotify gate(ex);
    started = 0;
    {
      TaskSet<int> set(ex);
      set.spawn(after(&gate, 1, 1, &trace));
      set.spawn(after(&gate, 5, 2, &trace));
      co_await until_started(2);
      set.abort_all();
      EXPECT_TRUE(set.empty());
      set.spawn(after(&gate, 5, 3, &trace));
    }  // destroyed with task 3 waiting
    TaskHandle<int> handle = spawn_task(ex, after(&gate, 5, 4, &trace));
    co_await until_started(3);
    handle.abort();
    TaskResult<int> joined = co_await handle.join();
    EXPECT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error().kind, JoinError::Kind::kCancelled);
    for (int i = 0; i < 6; ++i) {
      gate.notify();
      co_await asio::post(ex, asio::use_awaitable);
    }
    TaskHandle<int> done = spawn_task(ex, after(&gate, 0, 5, &trace));
    TaskResult<int> five = co_await done.join();
    co_return five.has_value() && *five == 5;
  }());
  EXPECT_TRUE(ok);
  EXPECT_EQ(trace, (std::vector<int>{5}));
}

// The on_ready hook fires when an end is available, so an owner can merge sources.
TEST(TaskSetTest, ReadyHooksFireOnEachEnd) {
  asio::io_context context(1);
  auto ex = context.get_executor();
  std::vector<int> trace;
  std::vector<std::string> order;
  run_task(context, [&]() -> asio::awaitable<bool> {
    AsyncNotify gate(ex);
    TaskSet<int> set(ex);
    set.set_on_ready([&] { order.push_back("set"); });
    started = 0;
    TaskHandle<int> handle = spawn_task(ex, after(&gate, 2, 7, &trace));
    handle.set_on_ready([&] { order.push_back("handle"); });
    set.spawn(after(&gate, 1, 8, &trace));
    co_await until_started(2);
    gate.notify();
    EXPECT_EQ((co_await set.next())->value(), 8);
    EXPECT_EQ(order, (std::vector<std::string>{"set"}));
    gate.notify();
    EXPECT_EQ((co_await handle.join()).value(), 7);
    co_return true;
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"set", "handle"}));
}

}  // namespace
}  // namespace vorlan::base
