#include "src/manager/file_watcher.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "src/base/metrics.h"
#include "src/manager/drain.h"
#include "tests/support/testing.h"

namespace vorlan::manager {
namespace {

constexpr auto kBound = std::chrono::seconds(30);
constexpr std::string_view kReconciliation =
    "codebase_snapshot.client.file_watcher.reconciliation_required";

uint64_t reconciliations(const base::metrics::TestRecorder& recorder, std::string reason) {
  return recorder.counter_total(kReconciliation, {{"reason", std::move(reason)}});
}

NotifyEvent event(std::vector<std::string> paths, ChangeKind kind = ChangeKind::kModify) {
  return NotifyEvent{.kind = kind, .paths = std::move(paths), .rescan = false};
}

// A full queue drops the event that does not fit and counts "queue_full" once; every later event
// is dropped unseen until a commit clears the flag.
TEST(FileWatcherTest, FullQueueRaisesReconciliationOnce) {
  base::metrics::ScopedTestRecorder recorder;
  auto [sender, receiver, stop] = make_batch_queue();
  WatcherFlags flags;
  for (size_t i = 0; i < kBatchQueueCapacity; ++i) {
    handle_event(sender, flags, event({"/w/f" + std::to_string(i)}));
  }
  EXPECT_FALSE(flags.reconciliation_required);
  handle_event(sender, flags, event({"/w/last"}));
  EXPECT_TRUE(flags.reconciliation_required);
  EXPECT_TRUE(flags.active);
  EXPECT_EQ(reconciliations(*recorder, "queue_full"), 1u);

  // Room again, but the flag holds: events are still dropped, and nothing more is counted.
  const BatchReceiver::Wake taken = receiver.wait(kMaxBatchesPerIteration);
  EXPECT_EQ(taken.batches.size(), kMaxBatchesPerIteration);
  EXPECT_EQ(taken.batches.back(), PathBatch{"/w/f1023"});
  handle_event(sender, flags, event({"/w/later"}));
  handle_event(sender, flags, NotifyEvent{.kind = ChangeKind::kOther, .paths = {}, .rescan = true});
  EXPECT_EQ(reconciliations(*recorder, "queue_full"), 1u);
  EXPECT_EQ(reconciliations(*recorder, "watcher_rescan"), 0u);
  size_t left = 0;
  while (left < kBatchQueueCapacity - kMaxBatchesPerIteration) {
    left += receiver.wait(kMaxBatchesPerIteration).batches.size();
  }
  stop.send();
  EXPECT_EQ(receiver.wait(1).kind, BatchReceiver::Wake::Kind::kStop);  // "/w/later" never queued
}

// What each kind of result does to the flags, the counters and the queue.
TEST(FileWatcherTest, EventHandlerFilters) {
  const struct {
    const char* name;
    NotifyResult result;
    bool receiver_gone;
    bool active;
    const char* reason;  // null: no reconciliation
    bool queued;
  } cases[] = {
      {"modification", event({"/w/f"}), false, true, nullptr, true},
      {"creation", event({"/w/f"}, ChangeKind::kCreate), false, true, nullptr, true},
      {"removal", event({"/w/f"}, ChangeKind::kRemove), false, true, nullptr, true},
      {"other kind", event({"/w/f"}, ChangeKind::kOther), false, true, nullptr, false},
      {"no path", event({}), false, true, nullptr, false},
      {"error", NotifyError{.error = base::IoError::from_errno(ENOSPC), .paths = {"/w/d"}}, false,
       false, "watcher_error", false},
      {"rescan", NotifyEvent{.kind = ChangeKind::kOther, .paths = {"/w"}, .rescan = true}, false,
       true, "watcher_rescan", false},
      {"receiver gone", event({"/w/f"}), true, false, "queue_disconnected", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::metrics::ScopedTestRecorder recorder;
    auto [sender, receiver, stop] = make_batch_queue();
    std::optional<BatchReceiver> kept(std::move(receiver));
    if (c.receiver_gone) kept.reset();
    WatcherFlags flags;
    handle_event(sender, flags, c.result);
    handle_event(sender, flags, c.result);  // a second time counts nothing more
    EXPECT_EQ(flags.active, c.active);
    EXPECT_EQ(flags.reconciliation_required, c.reason != nullptr);
    if (c.reason != nullptr) {
      EXPECT_EQ(reconciliations(*recorder, c.reason), 1u);
    }
    if (kept) {
      // A marker behind whatever the two results queued.
      ASSERT_EQ(sender.push({"marker"}), PushResult::kAccepted);
      EXPECT_EQ(kept->wait(3).batches.size(), c.queued ? 3u : 1u);
    }
  }
}

// A lost root is not a change to forward; it raises `root_watch_lost`, also while a
// reconciliation is due, and leaves the rest alone.
TEST(FileWatcherTest, ALostRootRaisesItsOwnFlag) {
  for (const bool reconciling : {false, true}) {
    SCOPED_TRACE(reconciling);
    base::metrics::ScopedTestRecorder recorder;
    auto [sender, receiver, stop] = make_batch_queue();
    WatcherFlags flags;
    flags.reconciliation_required = reconciling;
    handle_event(sender, flags, event({"/w"}, ChangeKind::kRootLost));
    EXPECT_TRUE(flags.root_watch_lost);
    EXPECT_TRUE(flags.active);
    EXPECT_EQ(flags.reconciliation_required, reconciling);
    EXPECT_EQ(flags.batches_pushed, 0u);
    EXPECT_TRUE(recorder->records().empty());
  }
}

// A root deleted stays named as having missed events, and the flag stays up, until it exists
// again; then it is named once more and the flag comes down.
TEST(FileWatcherTest, ADeletedRootIsNamedUntilWatchedAgain) {
  testing::TempDir dir;
  const std::string root = dir / "w";
  testing::make_dirs(root);
  auto [sender, receiver, stop] = make_batch_queue();
  auto made = FileWatcher::create(std::move(sender));
  ASSERT_TRUE(made.has_value());
  FileWatcher& watcher = **made;
  ASSERT_TRUE(watcher.watch(root).has_value());
  EXPECT_TRUE(watcher.rewatch_lost_roots().empty());

  std::filesystem::remove(root);
  watcher.sync();
  EXPECT_TRUE(watcher.flags().root_watch_lost);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(watcher.rewatch_lost_roots(), std::vector<std::string>{root});
    EXPECT_TRUE(watcher.flags().root_watch_lost);
  }
  testing::make_dirs(root);
  EXPECT_EQ(watcher.rewatch_lost_roots(), std::vector<std::string>{root});
  EXPECT_FALSE(watcher.flags().root_watch_lost);
  EXPECT_TRUE(watcher.rewatch_lost_roots().empty());
  EXPECT_EQ(watcher.watched_roots(), std::set<std::string>{root});
}

class OneRootSink : public DrainSink {
 public:
  class Map : public DrainCodebases {
   public:
    Map(std::string root, const OneRootSink* sink) : root_(std::move(root)), sink_(sink) {}
    size_t size() const override { return 1; }
    const std::string& uuid(size_t) const override { return uuid_; }
    const std::string& root(size_t) const override { return root_; }
    bool send_changed_paths(size_t, std::vector<std::string> paths) const override {
      std::lock_guard lock(sink_->mu_);
      for (std::string& p : paths) sink_->received_.insert(std::move(p));
      sink_->changed_.notify_all();
      return true;
    }

   private:
    std::string uuid_ = "u";
    std::string root_;
    const OneRootSink* sink_;
  };

  explicit OneRootSink(std::string root) : map_(std::make_shared<Map>(std::move(root), this)) {}
  std::shared_ptr<const DrainCodebases> codebases() const override { return map_; }
  void require_full_scan(const std::string&) const override {}
  bool wait_for(const std::string& rel) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kBound, [&] { return received_.contains(rel); });
  }

 private:
  std::shared_ptr<const DrainCodebases> map_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  mutable std::set<std::string> received_;  // guarded by mu_
};

// A file written under a watched root reaches its codebase as a root-relative path, through the
// event thread, the queue and the drain thread; unwatch_all leaves no watch behind; releasing the
// watcher ends the drain.
TEST(FileWatcherTest, ChangesReachTheCodebaseRelativeToItsRoot) {
  testing::TempDir dir;
  const std::string root = dir / "w";
  testing::make_dirs(root + "/src");
  auto [sender, receiver, stop] = make_batch_queue();
  auto watcher = FileWatcher::create(std::move(sender));
  ASSERT_TRUE(watcher.has_value());
  auto sink = std::make_shared<OneRootSink>(root);
  base::NamedThread drain = start_drain_thread(std::move(receiver), sink,
                                               DrainOptions{.storage_root = dir / "storage",
                                                            .budget_exceeded = {},
                                                            .progress = {},
                                                            .before_wait = {},
                                                            .dispatch = nullptr});
  ASSERT_TRUE((*watcher)->watch(root).has_value());
  EXPECT_EQ((*watcher)->watched_roots(), std::set<std::string>{root});
  testing::write_file(root + "/src/main.cc", "int main() {}\n");
  EXPECT_TRUE(sink->wait_for("src/main.cc"));

  (*watcher)->unwatch_all();
  EXPECT_TRUE((*watcher)->watched_roots().empty());
  std::ifstream info("/proc/self/fdinfo/" + std::to_string((*watcher)->inotify_fd()));
  for (std::string line; std::getline(info, line);) EXPECT_FALSE(line.starts_with("inotify wd:"));
  EXPECT_FALSE((*watcher)->unwatch(root).has_value());

  watcher->reset();
  EXPECT_EQ(drain.join(), nullptr);
}

}  // namespace
}  // namespace vorlan::manager
