#include "src/engine/inbox.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorlan::engine {
namespace {

using Clock = std::chrono::steady_clock;
using ChangedPaths = SnapshotCommand::ChangedPaths;

SnapshotCommand batch(std::vector<std::string> paths) {
  return SnapshotCommand{ChangedPaths{.paths = std::move(paths)}};
}
SnapshotCommand job() {
  return SnapshotCommand{SnapshotCommand::Job{.run = [](Snapshotter&) {}}};
}

// Everything queued, in order, with what each message is.
std::vector<std::string> drain(InboxReceiver& rx) {
  std::vector<std::string> out;
  while (auto command = rx.try_receive_command()) {
    if (auto* b = std::get_if<ChangedPaths>(&command->value)) {
      std::string text = b->overflowed ? "marker:" : "batch:";
      for (const std::string& p : b->paths) text += p + ",";
      out.push_back(text);
    } else {
      out.push_back("job");
    }
  }
  return out;
}

// Batches merge into a batch at the end of the queue, never across a job; past the capacity
// the merged batch keeps only one path per flag it sets.
TEST(InboxTest, BatchesMergeUntilTheCapacity) {
  const struct {
    std::string_view what;
    uint64_t capacity;
    std::vector<std::vector<std::string>> sends;  // {"JOB"} sends a job
    std::vector<std::string> queued;
  } cases[] = {
      {"dedup", 0, {{"a", "b"}, {"b", "c"}, {"a"}}, {"batch:a,b,c,"}},
      {"job keeps order", 0, {{"a"}, {"JOB"}, {"a"}, {"b"}}, {"batch:a,", "job", "batch:a,b,"}},
      {"overflow",
       3,
       {{"a", "x/.gitignore"}, {"b", ".gitmodules"}, {"c", "y/.gitignore", "z/.quokkaignore"}},
       {"marker:x/.gitignore,.gitmodules,z/.quokkaignore,"}},
      {"marker absorbs",
       1,
       {{"a"}, {"b"}, {"c", "../.quokkaignore", ".quokkaignore"}},
       {"marker:.quokkaignore,"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [tx, rx] = make_inbox(c.capacity);
    for (const auto& send : c.sends) {
      ASSERT_TRUE(tx.send(send == std::vector<std::string>{"JOB"} ? job() : batch(send)));
    }
    EXPECT_EQ(drain(rx), c.queued);
  }
}

// Ten thousand one-path batches stay one queued message holding each distinct path once.
TEST(InboxTest, AStormOfBatchesIsOneMessage) {
  auto [tx, rx] = make_inbox(50000);
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.send(batch({"p" + std::to_string(i % 2000)})));
  auto first = rx.try_receive_command();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<ChangedPaths>(first->value).paths.size(), 2000u);
  EXPECT_FALSE(rx.try_receive_command().has_value());
}

// The receiver takes what is queued, then sees the end once every sender is gone or the inbox
// was ended; sends to a gone receiver come back.
TEST(InboxTest, DisconnectionAfterTheQueueDrains) {
  for (bool through_seam : {false, true}) {
    SCOPED_TRACE(through_seam ? "ended" : "senders gone");
    auto [tx, rx] = make_inbox(0);
    std::optional<CommandSender> copy = tx;
    ASSERT_TRUE(copy->send(job()));
    if (through_seam) {
      tx.end_for_testing();
      EXPECT_FALSE(tx.send(job()).has_value());
    } else {
      tx = CommandSender();
      copy.reset();
    }
    EXPECT_TRUE(rx.receive_until(Clock::time_point::max()).has_value());
    EXPECT_EQ(rx.receive_until(Clock::time_point::max()).error(),
              base::QueueRecvError::kDisconnected);
  }
  auto [tx, rx] = make_inbox(0);
  EXPECT_EQ(rx.receive_until(Clock::now()).error(), base::QueueRecvError::kTimeout);
  { InboxReceiver gone = std::move(rx); }
  EXPECT_FALSE(tx.send(job()).has_value());
}

}  // namespace
}  // namespace vorlan::engine
