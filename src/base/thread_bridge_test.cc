#include "src/base/thread_bridge.h"

#include <latch>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/thread.h"
#include "tests/support/run_task.h"

namespace vorlan::base {
namespace {

using testing::run_task;

// The thread produces one event per permit; after its last event it goes, and the loop then sees
// the channel closed. Nothing is produced without a permit.
TEST(ThreadBridgeTest, OneEventPerPermitThenClosed) {
  asio::io_context context(1);
  auto [loop, thread_side] = make_thread_bridge<std::string>(context.get_executor());
  int produced = 0;
  NamedThread producer(
      "bridge-producer",
      [&, side = std::make_shared<BridgeThreadSide<std::string>>(std::move(thread_side))] {
        for (int i = 0; i < 3 && side->wait_permit(); ++i) {
          ++produced;
          if (!side->send("event " + std::to_string(i))) return;
        }
      });
  auto got = run_task(context, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> events;
    EXPECT_TRUE(loop.give_permit());
    while (auto event = co_await loop.receive()) {
      events.push_back(*event);
      EXPECT_EQ(produced, static_cast<int>(events.size()));
      loop.give_permit();  // false once the producer is gone
    }
    co_return events;
  }());
  EXPECT_EQ(producer.join(), nullptr);
  EXPECT_EQ(got, (std::vector<std::string>{"event 0", "event 1", "event 2"}));
  EXPECT_FALSE(loop.give_permit());
}

// The loop side going releases a thread that waits for a permit, and one that waits for room.
TEST(ThreadBridgeTest, LoopSideGoingReleasesTheThread) {
  for (bool waits_for_room : {false, true}) {
    SCOPED_TRACE(waits_for_room ? "send" : "permit");
    asio::io_context context(1);
    auto [loop, thread_side] = make_thread_bridge<int>(context.get_executor());
    auto side = std::make_shared<BridgeThreadSide<int>>(std::move(thread_side));
    bool last_call = true;
    if (waits_for_room) {
      ASSERT_TRUE(side->send(1));  // fills the one slot
    }
    std::latch started(1);
    NamedThread t("bridge-thread", [&] {
      started.count_down();
      last_call = waits_for_room ? side->send(2) : side->wait_permit();
    });
    started.wait();
    { auto gone = std::move(loop); }
    EXPECT_EQ(t.join(), nullptr);
    EXPECT_FALSE(last_call);
  }
}

}  // namespace
}  // namespace vorlan::base
