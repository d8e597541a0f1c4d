#include "src/base/async_channel.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/task_set.h"
#include "tests/support/run_task.h"

namespace vorlan::base {
namespace {

using testing::run_task;

// Coroutine lambdas must not capture (the closure dies before the coroutine); state comes in as
// parameters.
asio::awaitable<bool> send_and_log(ChannelSender<int> sender, int value,
                                   std::vector<std::string>* log) {
  auto sent = co_await sender.send(value);
  log->push_back((sent ? "sent " : "refused ") + std::to_string(value));
  co_return sent.has_value();
}

// try_send refuses without waiting: kFull at capacity, kClosed once the receiver closed, and the
// value comes back both times; what was queued before close() is still drained.
TEST(AsyncChannelTest, TrySendRefusesFullAndClosedAndCloseKeepsQueuedValues) {
  asio::io_context context(1);
  auto [sender, receiver] = make_channel<std::string>(context.get_executor(), 2);
  ASSERT_TRUE(sender.try_send("a").has_value());
  ASSERT_TRUE(sender.try_send("b").has_value());
  auto full = sender.try_send("c");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, ChannelError::kFull);
  EXPECT_EQ(full.error().value, "c");
  receiver.close();
  auto closed = sender.try_send("d");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind, ChannelError::kClosed);
  EXPECT_EQ(closed.error().value, "d");
  EXPECT_EQ(receiver.try_receive().value(), "a");
  EXPECT_EQ(receiver.try_receive().value(), "b");
  EXPECT_EQ(receiver.try_receive().error(), ChannelError::kEmpty);  // a sender remains
  sender = ChannelSender<std::string>();
  EXPECT_EQ(receiver.try_receive().error(), ChannelError::kClosed);
}

// A waiting send resumes when room appears, or fails once the receiver closes; receive ends with
// nothing once the last of several senders is gone.
TEST(AsyncChannelTest, WaitingSendAndReceiveFollowTheOtherEnd) {
  asio::io_context context(1);
  auto ex = context.get_executor();
  auto [sender, receiver] = make_channel<int>(ex, 1);
  std::vector<std::string> log;
  auto result = run_task(context, [&]() -> asio::awaitable<bool> {
    TaskSet<bool> tasks(ex);
    EXPECT_TRUE(sender.try_send(1).has_value());
    tasks.spawn(send_and_log(sender, 2, &log));  // both wait: the channel is full
    tasks.spawn(send_and_log(sender, 3, &log));
    sender = ChannelSender<int>();
    auto first = co_await receiver.receive();
    log.push_back("got " + std::to_string(*first));
    auto next = co_await receiver.receive();
    log.push_back("got " + std::to_string(*next));
    receiver.close();  // the other send is still waiting
    while (auto end = co_await tasks.next()) EXPECT_TRUE(end->has_value());
    EXPECT_EQ(receiver.try_receive().error(), ChannelError::kClosed);
    auto last = co_await receiver.receive();  // the senders went with their tasks
    co_return !last.has_value();
  }());
  EXPECT_TRUE(result);
  EXPECT_EQ(log, (std::vector<std::string>{"got 1", "sent 2", "got 2", "refused 3"}));
}

}  // namespace
}  // namespace vorlan::base
