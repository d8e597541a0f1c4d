#include "src/manager/async_reply.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <latch>
#include <memory>
#include <optional>
#include <thread>

#include "src/base/async_runtime.h"
#include "src/base/thread.h"

namespace vorlan::manager {
namespace {

namespace asio = boost::asio;

// Notes, on whichever thread destroys it, that the waiting task's frame has gone.
struct FrameProbe {
  std::shared_ptr<std::optional<std::thread::id>> gone_on;
  ~FrameProbe() { *gone_on = std::this_thread::get_id(); }
};

// Awaits `receiver` with a probe in its frame; stores the answer in `answer`.
asio::awaitable<void> waiter(base::OneShotReceiver<int> receiver, std::latch* waiting,
                             std::shared_ptr<std::optional<std::thread::id>> gone_on,
                             std::optional<std::expected<int, base::OneShotError>>* answer) {
  FrameProbe probe{std::move(gone_on)};
  waiting->count_down();
  *answer = co_await await_reply(std::move(receiver));
}

// The answer of an engine-like thread resumes the task on the loop's thread, and the loop does
// not run out of work while it waits.
TEST(AwaitReplyTest, AnswerFromAnotherThreadResumesTheTaskOnTheLoop) {
  auto runtime = base::Runtime::create("test-blocking");
  ASSERT_TRUE(runtime.has_value());
  auto [sender, receiver] = base::make_oneshot<int>();
  std::latch waiting(1);
  auto gone_on = std::make_shared<std::optional<std::thread::id>>();
  std::optional<std::expected<int, base::OneShotError>> answer;
  auto held = std::make_shared<base::OneShotSender<int>>(std::move(sender));
  base::NamedThread engine("test-engine", [&waiting, held] {
    waiting.wait();
    (void)held->send(7);
  });
  asio::co_spawn((*runtime)->context(), waiter(std::move(receiver), &waiting, gone_on, &answer),
                 asio::detached);
  (*runtime)->context().run();
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ(**answer, 7);
  EXPECT_EQ(*gone_on, std::this_thread::get_id());
  EXPECT_EQ(engine.join(), nullptr);
}

// The loop ends (and its runtime goes) while an engine job is still held; its answer comes after:
// it must neither wake nor free anything of the runtime that is gone. The waiting task went with
// the runtime, on the thread that destroyed it. (Under AddressSanitizer a late answer that still
// reaches the runtime is a heap-use-after-free.)
TEST(AwaitReplyTest, AnswerAfterTheRuntimeIsGoneTouchesNothingOfIt) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "closed unanswered");
    auto runtime = base::Runtime::create("test-blocking");
    ASSERT_TRUE(runtime.has_value());
    auto [sender, receiver] = base::make_oneshot<int>();
    std::latch waiting(1);
    std::latch released(1);
    auto gone_on = std::make_shared<std::optional<std::thread::id>>();
    std::optional<std::expected<int, base::OneShotError>> answer;
    // The engine's job: held until released, then it answers, or its reply goes unanswered.
    auto held = std::make_shared<base::OneShotSender<int>>(std::move(sender));
    base::NamedThread engine("test-engine", [&released, answered, held] {
      released.wait();
      if (answered) (void)held->send(7);
      base::OneShotSender<int> gone = std::move(*held);
    });
    asio::co_spawn((*runtime)->context(), waiter(std::move(receiver), &waiting, gone_on, &answer),
                   asio::detached);
    // Runs what is ready: the task starts and suspends in its wait.
    (*runtime)->context().poll();
    ASSERT_TRUE(waiting.try_wait());
    ASSERT_FALSE(answer.has_value());

    runtime->reset();
    EXPECT_EQ(*gone_on, std::this_thread::get_id()) << "the waiting task outlived its runtime";
    released.count_down();
    EXPECT_EQ(engine.join(), nullptr);
    EXPECT_FALSE(answer.has_value());
  }
}

}  // namespace
}  // namespace vorlan::manager
