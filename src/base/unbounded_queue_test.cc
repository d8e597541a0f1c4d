#include "src/base/unbounded_queue.h"

#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/thread.h"

namespace vorlan::base {
namespace {

using std::chrono::steady_clock;

// Values from two threads arrive whole and, per sender, in send order; the receiver sees the end
// only after the last copy of the sender is gone and everything queued is taken.
TEST(UnboundedQueueTest, TwoSendersKeepTheirOrderAndTheLastOneGoneDisconnects) {
  auto [sender, receiver] = make_unbounded_queue<std::pair<int, int>>();
  constexpr int kPerSender = 5000;
  {
    ScopedThreads senders;
    for (int id = 0; id < 2; ++id) {
      senders.spawn("queue-sender", [id, copy = sender]() mutable {
        for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(copy.send({id, i}).has_value());
      });
    }
    sender = QueueSender<std::pair<int, int>>();  // only the threads' copies remain
    std::vector<int> next(2, 0);
    int taken = 0;
    while (auto item = receiver.receive()) {
      auto [id, i] = *item;
      EXPECT_EQ(i, next[id]) << "sender " << id;
      next[id] = i + 1;
      ++taken;
    }
    EXPECT_EQ(receiver.receive().error(), QueueRecvError::kDisconnected);
    EXPECT_EQ(taken, 2 * kPerSender);
    senders.join();
  }
}

// A blocked receive wakes for a value and for the last sender leaving, each from another thread.
TEST(UnboundedQueueTest, BlockedReceiveWakesOnSendAndOnDisconnection) {
  for (bool send_first : {true, false}) {
    SCOPED_TRACE(send_first ? "send" : "disconnect");
    auto [sender, receiver] = make_unbounded_queue<int>();
    std::latch waiting(1);
    auto s = std::move(sender);
    NamedThread other("queue-other", [&] {
      auto mine = std::move(s);
      waiting.wait();
      if (send_first) {
        ASSERT_TRUE(mine.send(7).has_value());
      }
    });
    waiting.count_down();
    auto got = receiver.receive_until(steady_clock::now() + std::chrono::minutes(5));
    if (send_first) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, 7);
      EXPECT_EQ(receiver.receive().error(), QueueRecvError::kDisconnected);
    } else {
      EXPECT_EQ(got.error(), QueueRecvError::kDisconnected);
    }
    EXPECT_EQ(other.join(), nullptr);
  }
}

// With senders left and nothing queued: try_receive is empty, a passed deadline times out, and a
// copy of the sender keeps the queue connected after the original is gone.
TEST(UnboundedQueueTest, EmptyAndTimeoutWhileSendersRemain) {
  auto [sender, receiver] = make_unbounded_queue<int>();
  EXPECT_EQ(receiver.try_receive().error(), QueueRecvError::kEmpty);
  EXPECT_EQ(receiver.receive_until(steady_clock::now()).error(), QueueRecvError::kTimeout);
  QueueSender<int> copy = sender;
  sender = QueueSender<int>();
  EXPECT_EQ(receiver.try_receive().error(), QueueRecvError::kEmpty);
  ASSERT_TRUE(copy.send(1).has_value());
  EXPECT_EQ(receiver.receive_until(steady_clock::now()).value(), 1);
  copy = QueueSender<int>();
  EXPECT_EQ(receiver.try_receive().error(), QueueRecvError::kDisconnected);
  EXPECT_EQ(receiver.receive_until(steady_clock::time_point::max()).error(),
            QueueRecvError::kDisconnected);
}

// Once the receiver is gone, a send hands the value back, and what was queued is destroyed then.
TEST(UnboundedQueueTest, SendToAGoneReceiverHandsTheValueBack) {
  auto [sender, receiver] = make_unbounded_queue<std::unique_ptr<std::string>>();
  auto queued = std::make_shared<int>(0);
  std::weak_ptr<int> watch = queued;
  ASSERT_TRUE(sender.send(std::make_unique<std::string>("queued")).has_value());
  {
    auto [s2, r2] = make_unbounded_queue<std::shared_ptr<int>>();
    ASSERT_TRUE(s2.send(std::move(queued)).has_value());
    EXPECT_FALSE(watch.expired());
    r2 = QueueReceiver<std::shared_ptr<int>>();
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(s2.receiver_alive());
  }
  EXPECT_TRUE(sender.receiver_alive());
  receiver = QueueReceiver<std::unique_ptr<std::string>>();
  auto back = sender.send(std::make_unique<std::string>("returned"));
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(*back.error(), "returned");
}

// A value merges only into the last queued item, and only when the merge accepts it; a queue
// emptied by the receiver takes the next value as a new item.
TEST(UnboundedQueueTest, SendOrMergeJoinsOnlyTheLastItem) {
  auto [sender, receiver] = make_unbounded_queue<std::string>();
  auto join_batches = [](std::string& last, std::string& incoming) {
    if (last.front() != 'b' || incoming.front() != 'b') return false;
    last += incoming.substr(1);
    return true;
  };
  for (std::string v : {"b1", "b2", "j", "b3", "b4"}) {
    ASSERT_TRUE(sender.send_or_merge(v, join_batches).has_value());
  }
  EXPECT_EQ(receiver.try_receive().value(), "b12");
  EXPECT_EQ(receiver.try_receive().value(), "j");
  EXPECT_EQ(receiver.try_receive().value(), "b34");
  ASSERT_TRUE(sender.send_or_merge("b5", join_batches).has_value());
  EXPECT_EQ(receiver.try_receive().value(), "b5");
  EXPECT_EQ(receiver.try_receive().error(), QueueRecvError::kEmpty);
}

}  // namespace
}  // namespace vorlan::base
