#include "src/base/async_oneshot.h"

#include <string>

#include <gtest/gtest.h>

#include "src/base/thread.h"
#include "tests/support/run_task.h"

namespace vorlan::base {
namespace {

using testing::run_task;

// A reply completed on another thread wakes the waiting task on its own thread, with the value
// or "closed" when the sender went unsent.
TEST(AsyncOneShotTest, WaitReplyWakesOnAnotherThreadsCompletion) {
  for (bool send : {true, false}) {
    SCOPED_TRACE(send ? "sent" : "dropped");
    asio::io_context context(1);
    auto [sender, receiver] = make_oneshot<std::string>();
    auto s = std::move(sender);
    NamedThread other("reply-sender", [&] {
      auto mine = std::move(s);
      if (send) (void)mine.send("done");
    });
    auto got = run_task(context, wait_reply(receiver));
    EXPECT_EQ(other.join(), nullptr);
    if (send) {
      EXPECT_EQ(got.value(), "done");
    } else {
      EXPECT_EQ(got.error(), OneShotError::kClosed);
    }
  }
}

// The stop signal wins over a queued value when both are ready, and leaves the value queued; a
// stop sender dropped unsent counts as a stop; a channel without senders ends the wait.
TEST(AsyncOneShotTest, StopWinsOverAReadyValue) {
  enum class Case { kBothReady, kStopDropped, kValueOnly, kChannelEnded };
  for (Case c : {Case::kBothReady, Case::kStopDropped, Case::kValueOnly, Case::kChannelEnded}) {
    SCOPED_TRACE(static_cast<int>(c));
    asio::io_context context(1);
    auto [stop_sender, stop] = make_stop_signal();
    auto [sender, receiver] = make_channel<int>(context.get_executor(), 4);
    if (c != Case::kChannelEnded) {
      ASSERT_TRUE(sender.try_send(5).has_value());
    }
    if (c == Case::kBothReady) {
      ASSERT_TRUE(stop_sender.send({}).has_value());
    }
    if (c == Case::kStopDropped) stop_sender = StopSender();
    if (c == Case::kChannelEnded) sender = ChannelSender<int>();
    auto pick = run_task(context, wait_stop_or_next(stop, receiver));
    switch (c) {
      case Case::kBothReady:
      case Case::kStopDropped:
        EXPECT_TRUE(std::holds_alternative<Stopped>(pick));
        EXPECT_EQ(receiver.try_receive().value(), 5);
        break;
      case Case::kValueOnly:
        EXPECT_EQ(std::get<1>(pick), 5);
        break;
      case Case::kChannelEnded:
        EXPECT_TRUE(std::holds_alternative<ChannelEnded>(pick));
        break;
    }
  }
}

// A task waiting on both wakes for a stop fired later from another thread.
TEST(AsyncOneShotTest, StopFiredFromAnotherThreadWakesTheWait) {
  asio::io_context context(1);
  auto [stop_sender, stop] = make_stop_signal();
  auto [sender, receiver] = make_channel<int>(context.get_executor(), 4);
  auto s = std::move(stop_sender);
  NamedThread stopper("stopper", [&] {
    auto mine = std::move(s);
    (void)mine.send({});
  });
  auto pick = run_task(context, wait_stop_or_next(stop, receiver));
  EXPECT_TRUE(std::holds_alternative<Stopped>(pick));
  EXPECT_EQ(stopper.join(), nullptr);
}

}  // namespace
}  // namespace vorlan::base
