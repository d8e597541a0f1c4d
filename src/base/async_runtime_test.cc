#include "src/base/async_runtime.h"

#include <latch>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tests/support/run_task.h"

namespace vorlan::base {
namespace {

using testing::run_task;

// A blocking job runs on a named pool thread and its value comes back to the task; an exception
// it throws arrives as a kFailed join error with its message.
TEST(AsyncRuntimeTest, RunBlockingReturnsTheValueOrTheFault) {
  auto runtime = Runtime::create("test-blocking").value();
  auto ex = runtime->executor();
  std::string ended = run_task(runtime->context(), [&]() -> asio::awaitable<std::string> {
    auto name = co_await run_blocking(runtime->pool(), [] { return current_thread_name(); });
    EXPECT_EQ(name.value(), "test-blocking");
    auto fault = co_await run_blocking(runtime->pool(),
                                       []() -> int { throw std::runtime_error("disk gone"); });
    EXPECT_EQ(fault.error().kind, JoinError::Kind::kFailed);
    co_return fault.error().message();
  }());
  EXPECT_EQ(ended, "task failed: disk gone");
}

// Teardown destroys the tasks still pending first, then waits for the blocking jobs already
// running. Here the running job can only end once the pending task is gone: in any other order
// the teardown would never finish.
TEST(AsyncRuntimeTest, TeardownDestroysPendingTasksThenWaitsForRunningJobs) {
  auto runtime = Runtime::create("test-blocking").value();
  auto task_gone = std::make_shared<std::latch>(1);
  std::latch job_running(1);
  bool job_ended = false;
  struct OnDestroy {
    std::shared_ptr<std::latch> latch;
    ~OnDestroy() { latch->count_down(); }
  };
  asio::co_spawn(
      runtime->context(),
      [](BlockingPool* pool, std::shared_ptr<std::latch> gone, std::latch* running,
         bool* ended) -> asio::awaitable<void> {
        OnDestroy guard{std::move(gone)};
        std::shared_ptr<std::latch> wait_for = guard.latch;
        auto job = [wait_for, running, ended] {
          running->count_down();
          wait_for->wait();
          *ended = true;
        };
        co_await run_blocking(*pool, std::move(job));
        ADD_FAILURE() << "the task resumed after teardown";
      }(&runtime->pool(), task_gone, &job_running, &job_ended),
      asio::detached);
  runtime->context().run_one();  // starts the task, which submits the job
  job_running.wait();
  runtime.reset();
  EXPECT_TRUE(job_ended);
}

}  // namespace
}  // namespace vorlan::base
