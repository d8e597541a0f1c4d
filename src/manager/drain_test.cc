#include "src/manager/drain.h"

#include <latch>
#include <map>
#include <stdexcept>

#include <gtest/gtest.h>

#include "src/base/metrics.h"
#include "src/manager/fake_drain_sink_test.h"

namespace vorlan::manager {
namespace {

constexpr auto kBound = std::chrono::seconds(30);

// Who gets which relative path, for nested roots, shared roots, the storage root, "..", paths
// under no root and spellings that differ only in separators.
TEST(DrainTest, RoutesPathsToEveryRootAboveThem) {
  FakeSink sink{{"outer", "/w"},  {"inner", "/w/sub/"}, {"kind-a", "/v"},
                {"kind-b", "/v"}, {"stored", "/s/x"},   {"top", "/"}};
  const struct {
    const char* path;
    std::map<std::string, std::vector<std::string>> expected;
  } cases[] = {
      {"/w/sub/f", {{"outer", {"sub/f"}}, {"inner", {"f"}}, {"top", {"w/sub/f"}}}},
      {"/w//sub/./f", {{"outer", {"sub/f"}}, {"inner", {"f"}}, {"top", {"w/sub/f"}}}},
      {"/w/sub2/f", {{"outer", {"sub2/f"}}, {"top", {"w/sub2/f"}}}},
      {"/v/a/b", {{"kind-a", {"a/b"}}, {"kind-b", {"a/b"}}, {"top", {"v/a/b"}}}},
      {"/s/x/f", {}},
      {"/s", {}},
      {"/w/../v/f", {}},
      {"/w/sub/..", {}},
      {"/w", {{"top", {"w"}}}},
      {"relative/f", {}},
  };
  const std::shared_ptr<const DrainCodebases> map = sink.codebases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto routed = route_changed_paths({c.path}, *map, "/s/");
    std::map<std::string, std::vector<std::string>> got;
    for (size_t i = 0; i < routed.size(); ++i) {
      if (!routed[i].empty()) got[map->uuid(i)] = routed[i];
    }
    EXPECT_EQ(got, c.expected);
  }
}

// Runs the drain over a queue filled before it starts, so that every batch is waiting at once.
class DrainRun {
 public:
  DrainRun(FakeSink& sink, std::vector<PathBatch> batches, base::StorageBudgetFlag exceeded = {})
      : queue_(make_batch_queue()), progress_(std::make_shared<DrainProgress>()) {
    for (PathBatch& batch : batches) {
      EXPECT_EQ(std::get<0>(queue_).push(std::move(batch)), PushResult::kAccepted);
    }
    thread_ = base::NamedThread("drain-test", [this, &sink, exceeded] {
      run_drain(std::get<1>(queue_), sink,
                DrainOptions{.storage_root = "/s",
                             .budget_exceeded = exceeded,
                             .progress = progress_,
                             .before_wait = {},
                             .dispatch = nullptr});
    });
  }
  ~DrainRun() { stop(); }

  BatchSender& sender() { return std::get<0>(queue_); }
  bool wait_for_batches(uint64_t n) { return progress_->wait_for_batches(n, kBound); }
  std::exception_ptr stop() {
    std::get<2>(queue_).send();
    return thread_.joinable() ? thread_.join() : nullptr;
  }
  // Releases the sender, as the watcher's end does; the drain then ends by itself.
  std::exception_ptr disconnect() {
    { BatchSender gone = std::move(std::get<0>(queue_)); }
    return thread_.join();
  }

 private:
  std::tuple<BatchSender, BatchReceiver, DrainStop> queue_;
  std::shared_ptr<DrainProgress> progress_;
  base::NamedThread thread_;
};

// 50 events of one file make one path in one command.
TEST(DrainTest, CollapsesRepeatedPaths) {
  FakeSink sink{{"a", "/w"}};
  DrainRun run(sink, std::vector<PathBatch>(50, PathBatch{"/w/f"}));
  ASSERT_TRUE(run.wait_for_batches(50));
  EXPECT_EQ(sink.sent(), (std::vector<Sent>{{"a", {"f"}}}));
}

// 3,000 waiting batches: 1,024 in the first iteration, the rest in later ones.
TEST(DrainTest, TakesAtMost1024BatchesPerIteration) {
  FakeSink sink{{"a", "/w"}};
  std::vector<PathBatch> batches;
  for (int i = 0; i < 3000; ++i) batches.push_back({"/w/f" + std::to_string(i)});
  DrainRun run(sink, std::move(batches));
  ASSERT_TRUE(run.wait_for_batches(3000));
  const std::vector<Sent> sent = sink.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].paths.size(), 1024u);
  EXPECT_EQ(sent[1].paths.size(), 1024u);
  EXPECT_EQ(sent[2].paths.size(), 952u);
}

// A change of the root directory beside others: the others still arrive, in one command.
TEST(DrainTest, RootDirectoryEventDoesNotHideTheOthers) {
  FakeSink sink{{"a", "/w"}};
  DrainRun run(sink, {{"/w"}, {"/w/b"}, {"/w/a"}});
  ASSERT_TRUE(run.wait_for_batches(3));
  const std::vector<Sent> sent = sink.sent();
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::string> paths = sent[0].paths;
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "b"}));
}

// Paths inside the storage root, with "..", or under no root: nothing sent, nothing required.
TEST(DrainTest, UnroutablePathsAreDropped) {
  FakeSink sink{{"a", "/w"}};
  DrainRun run(sink, {{"/s/codebases/x"}, {"/w/../etc/passwd"}, {"/elsewhere/f"}});
  ASSERT_TRUE(run.wait_for_batches(3));
  EXPECT_TRUE(sink.sent().empty());
  EXPECT_TRUE(sink.required().empty());
}

// An ended engine gets a requirement instead; a fault while routing requires full scans of all,
// counts "drain_panic", and the thread goes on with the next batch.
TEST(DrainTest, UndeliverableBatchesBecomeRequirements) {
  base::metrics::ScopedTestRecorder recorder;
  FakeSink sink{{"live", "/w"}, {"ended", "/v", true}};
  DrainRun run(sink, {{"/w/f", "/v/f"}});
  ASSERT_TRUE(run.wait_for_batches(1));
  EXPECT_EQ(sink.sent(), (std::vector<Sent>{{"live", {"f"}}}));
  EXPECT_EQ(sink.required(), (std::map<std::string, int>{{"ended", 1}}));

  sink.set({{"live", "/w"}, {"faulty", "/v", false, true}});
  ASSERT_EQ(run.sender().push({"/v/g"}), PushResult::kAccepted);
  ASSERT_TRUE(run.wait_for_batches(2));
  EXPECT_EQ(recorder->counter_total("codebase_snapshot.client.file_watcher.drain_panic"), 1u);
  EXPECT_EQ(sink.required(),
            (std::map<std::string, int>{{"ended", 1}, {"live", 1}, {"faulty", 1}}));

  ASSERT_EQ(run.sender().push({"/w/h"}), PushResult::kAccepted);
  ASSERT_TRUE(run.wait_for_batches(3));
  EXPECT_EQ(sink.sent().back(), (Sent{"live", {"h"}}));
  EXPECT_EQ(run.stop(), nullptr);
}

// Over budget nothing is forwarded and every codebase gets a requirement; forwarding resumes
// with the next iteration once the budget recovers.
TEST(DrainTest, ExceededBudgetForwardsNothing) {
  FakeSink sink{{"a", "/w"}, {"b", "/v"}};
  auto exceeded = std::make_shared<std::atomic<bool>>(true);
  DrainRun run(sink, {{"/w/f"}}, exceeded);
  ASSERT_TRUE(run.wait_for_batches(1));
  EXPECT_TRUE(sink.sent().empty());
  EXPECT_EQ(sink.required(), (std::map<std::string, int>{{"a", 1}, {"b", 1}}));
  exceeded->store(false);
  ASSERT_EQ(run.sender().push({"/w/g"}), PushResult::kAccepted);
  ASSERT_TRUE(run.wait_for_batches(2));
  EXPECT_EQ(sink.sent(), (std::vector<Sent>{{"a", {"g"}}}));
}

// The drain ends on its stop message, and when the sender is gone (after requiring full scans of
// every codebase, since changes may go unseen from then on).
TEST(DrainTest, EndsOnStopOrDisconnection) {
  {
    FakeSink sink{{"a", "/w"}};
    DrainRun run(sink, {});
    EXPECT_EQ(run.stop(), nullptr);
    EXPECT_TRUE(sink.required().empty());
  }
  {
    FakeSink sink{{"a", "/w"}};
    DrainRun run(sink, {{"/w/f"}});
    EXPECT_EQ(run.disconnect(), nullptr);
    EXPECT_EQ(sink.sent(), (std::vector<Sent>{{"a", {"f"}}}));  // what was queued still arrives
    EXPECT_EQ(sink.required(), (std::map<std::string, int>{{"a", 1}}));
  }
}

// A waiter on the drain's progress is answered once enough batches are handled, or at once while
// the drain is paused or after it ended; one left waiting when the progress goes is closed.
TEST(DrainTest, ProgressWaitersAreAnsweredOrClosed) {
  using Reply = base::OneShotReceiver<std::monostate>;
  auto waiter = [](DrainProgress& progress, uint64_t count) {
    auto [sender, receiver] = base::make_oneshot<std::monostate>();
    progress.notify_at_batches(count, std::move(sender));
    return std::move(receiver);
  };
  auto state = [](Reply& r) {
    auto got = r.try_receive();
    return got                                         ? std::string("answered")
           : got.error() == base::OneShotError::kEmpty ? "waiting"
                                                       : "closed";
  };
  auto progress = std::make_unique<DrainProgress>();
  Reply at_two = waiter(*progress, 2);
  Reply now = waiter(*progress, 0);
  EXPECT_EQ(state(now), "answered");
  progress->add_batches(1);
  EXPECT_EQ(state(at_two), "waiting");
  progress->add_batches(1);
  EXPECT_EQ(state(at_two), "answered");

  Reply paused = waiter(*progress, 10);
  progress->set_paused(true);
  EXPECT_EQ(state(paused), "answered");
  Reply while_paused = waiter(*progress, 10);
  EXPECT_EQ(state(while_paused), "answered");
  progress->set_paused(false);

  Reply ending = waiter(*progress, 10);
  Reply also_ending = waiter(*progress, 10);
  EXPECT_EQ(state(ending), "waiting");
  progress->mark_ended();
  EXPECT_EQ(state(ending), "answered");
  EXPECT_EQ(state(also_ending), "answered");
  Reply after_end = waiter(*progress, 10);
  EXPECT_EQ(state(after_end), "answered");

  auto other = std::make_unique<DrainProgress>();
  Reply orphan = waiter(*other, 1);
  other.reset();
  EXPECT_EQ(state(orphan), "closed");
}

}  // namespace
}  // namespace vorlan::manager
