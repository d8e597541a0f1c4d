#include "src/base/oneshot.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "src/base/thread.h"

namespace vorlan::base {
namespace {

using std::chrono::steady_clock;

// A blocked wait wakes with the value sent, or with "closed" when the sender goes unsent, from
// another thread; the value is taken once.
TEST(OneShotTest, WaitEndsWithTheValueOrClosed) {
  for (bool send : {true, false}) {
    SCOPED_TRACE(send ? "sent" : "dropped");
    auto [sender, receiver] = make_oneshot<std::unique_ptr<std::string>>();
    std::latch waiting(1);
    auto s = std::move(sender);
    NamedThread other("oneshot-sender", [&] {
      auto mine = std::move(s);
      waiting.wait();
      if (send) {
        ASSERT_TRUE(mine.send(std::make_unique<std::string>("root")).has_value());
      }
    });
    waiting.count_down();
    auto got = receiver.wait();
    if (send) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(**got, "root");
    } else {
      EXPECT_EQ(got.error(), OneShotError::kClosed);
    }
    EXPECT_EQ(receiver.try_receive().error(), OneShotError::kClosed);
    EXPECT_EQ(other.join(), nullptr);
  }
}

TEST(OneShotTest, WaitUntilTimesOutWhilePendingAndThenStillReceives) {
  auto [sender, receiver] = make_oneshot<int>();
  EXPECT_EQ(receiver.try_receive().error(), OneShotError::kEmpty);
  EXPECT_EQ(receiver.wait_until(steady_clock::now()).error(), OneShotError::kTimeout);
  ASSERT_TRUE(sender.send(3).has_value());
  EXPECT_EQ(receiver.wait_until(steady_clock::now()).value(), 3);
}

// A send to a receiver that is gone fails and hands the value back; nothing is lost silently.
TEST(OneShotTest, SendToAGoneReceiverFails) {
  auto [sender, receiver] = make_oneshot<std::unique_ptr<int>>();
  EXPECT_TRUE(sender.receiver_alive());
  receiver = OneShotReceiver<std::unique_ptr<int>>();
  EXPECT_FALSE(sender.receiver_alive());
  auto back = sender.send(std::make_unique<int>(9));
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(*back.error(), 9);
}

// The completion callback runs exactly once: on the completing thread for a send or an unsent
// sender going, at once when registered after completion, and never once the receiver is gone.
TEST(OneShotTest, CompletionCallbackRunsOnce) {
  enum class Ending { kSend, kDropSender, kAlreadySent, kReceiverGone };
  for (Ending ending :
       {Ending::kSend, Ending::kDropSender, Ending::kAlreadySent, Ending::kReceiverGone}) {
    SCOPED_TRACE(static_cast<int>(ending));
    auto [sender, receiver] = make_oneshot<int>();
    std::atomic<int> runs{0};
    std::string ran_on;
    auto callback = [&] {
      ++runs;
      ran_on = current_thread_name();
    };
    if (ending == Ending::kAlreadySent) {
      ASSERT_TRUE(sender.send(1).has_value());
      receiver.on_complete(callback);
      EXPECT_EQ(runs, 1);
      EXPECT_EQ(receiver.try_receive().value(), 1);
      continue;
    }
    receiver.on_complete(callback);
    EXPECT_EQ(runs, 0);
    if (ending == Ending::kReceiverGone) receiver = OneShotReceiver<int>();
    auto s = std::move(sender);
    NamedThread completer("oneshot-complete", [&] {
      auto mine = std::move(s);
      if (ending != Ending::kDropSender) (void)mine.send(2);
    });
    EXPECT_EQ(completer.join(), nullptr);
    if (ending == Ending::kReceiverGone) {
      EXPECT_EQ(runs, 0);
      continue;
    }
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ran_on, "oneshot-complete");
    if (ending == Ending::kSend) {
      EXPECT_EQ(receiver.try_receive().value(), 2);
    } else {
      EXPECT_EQ(receiver.try_receive().error(), OneShotError::kClosed);
    }
  }
}

// A callback racing completion from another thread still runs exactly once.
TEST(OneShotTest, CallbackRegisteredDuringCompletionRunsOnce) {
  for (int round = 0; round < 200; ++round) {
    auto [sender, receiver] = make_oneshot<int>();
    std::atomic<int> runs{0};
    std::latch go(2);
    auto s = std::move(sender);
    NamedThread completer("oneshot-race", [&] {
      auto mine = std::move(s);
      go.arrive_and_wait();
      (void)mine.send(1);
    });
    go.arrive_and_wait();
    receiver.on_complete([&] { ++runs; });
    EXPECT_EQ(completer.join(), nullptr);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(receiver.wait().value(), 1);
  }
}

}  // namespace
}  // namespace vorlan::base
