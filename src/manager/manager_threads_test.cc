#include "src/manager/manager_threads.h"

#include <dirent.h>

#include <fstream>
#include <latch>
#include <set>

#include <gtest/gtest.h>

#include "src/base/metrics.h"
#include "src/manager/fake_drain_sink_test.h"
#include "tests/support/testing.h"

namespace vorlan::manager {
namespace {

constexpr auto kBound = std::chrono::seconds(30);

// Figures under which any storage root is far within both limits.
std::optional<StatfsFigures> roomy(const std::string&) {
  return StatfsFigures{.blocks = 1000 * kGiB, .bavail = 500 * kGiB, .bsize = 1, .frsize = 1};
}

ManagerThreads::Options options() {
  ManagerThreads::Options o;
  o.statfs = roomy;
  return o;
}

std::set<std::string> thread_names() {
  std::set<std::string> names;
  DIR* tasks = ::opendir("/proc/self/task");
  while (const dirent* entry = ::readdir(tasks)) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  ::closedir(tasks);
  return names;
}

size_t watch_count(const FileWatcher& watcher) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(watcher.inotify_fd()));
  size_t count = 0;
  for (std::string line; std::getline(info, line);) count += line.starts_with("inotify wd:");
  return count;
}

NotifyEvent modified(std::string path) {
  return NotifyEvent{.kind = ChangeKind::kModify, .paths = {std::move(path)}, .rescan = false};
}

// Both threads run under their names (cut to 15 bytes by the kernel) and end when the manager is
// destroyed without a shutdown.
TEST(ManagerThreadsTest, NamedThreadsEndOnDestruction) {
  testing::TempDir storage;
  auto sink = std::make_shared<FakeSink>(std::initializer_list<FakeCodebase>{});
  // Each thread names itself first: a finished check and a drain at its wait show both named.
  std::latch draining(1);
  ManagerThreads::Options o = options();
  o.monitor_interval = std::chrono::milliseconds(1);
  o.drain_before_wait = [&, first = std::make_shared<std::atomic<bool>>(true)] {
    if (first->exchange(false)) draining.count_down();
  };
  auto threads = std::make_unique<ManagerThreads>(storage.path(), sink, nullptr, o);
  ASSERT_TRUE(threads->has_file_watcher());
  ASSERT_TRUE(threads->monitor_progress()->wait_for_checks(1, kBound));
  draining.wait();
  const std::set<std::string> names = thread_names();
  EXPECT_TRUE(names.contains("storage-budget-"));
  EXPECT_TRUE(names.contains("file-watcher-dr"));
  const auto monitor = threads->monitor_progress();
  const auto drain = threads->drain_progress();
  threads.reset();
  EXPECT_TRUE(monitor->wait_ended(kBound));
  EXPECT_TRUE(drain->wait_ended(kBound));
}

// Shutdown during a busy drain returns once the drain is back at its wait and has taken the stop;
// a second shutdown is harmless.
TEST(ManagerThreadsTest, ShutdownWaitsForABusyDrain) {
  testing::TempDir storage;
  std::latch sending(1), release(1);
  auto sink = std::make_shared<FakeSink>(
      std::initializer_list<FakeCodebase>{{.uuid = "a", .root = "/w", .on_send = [&] {
                                             sending.count_down();
                                             release.wait();
                                           }}});
  ManagerThreads threads(storage.path(), sink, nullptr, options());
  threads.file_watcher_for_test()->inject(modified("/w/f"));
  sending.wait();
  std::atomic<bool> done{false};
  base::NamedThread stopper("shutdown-test", [&] {
    threads.shutdown();
    done = true;
  });
  EXPECT_FALSE(done.load());  // the drain is still inside its send
  release.count_down();
  EXPECT_EQ(stopper.join(), nullptr);
  EXPECT_TRUE(threads.drain_progress()->wait_ended(kBound));
  EXPECT_EQ(sink->sent(), (std::vector<Sent>{{"a", {"f"}}}));
  threads.shutdown();
}

// Without a watcher, every commit requires a full scan of every codebase, and adding a codebase
// watches nothing.
TEST(ManagerThreadsTest, WithoutWatcherEveryCommitScansFully) {
  testing::TempDir storage;
  auto sink = std::make_shared<FakeSink>(std::initializer_list<FakeCodebase>{
      {.uuid = "a", .root = "/w"}, {.uuid = "b", .root = "/v"}});
  ManagerThreads::Options o = options();
  o.start_file_watcher = false;
  ManagerThreads threads(storage.path(), sink, nullptr, o);
  EXPECT_FALSE(threads.has_file_watcher());
  EXPECT_FALSE(thread_names().contains("file-watcher-dr"));
  threads.watch_added_codebase("c", "/u");
  threads.check_watcher_before_commit();
  threads.check_watcher_before_commit();
  EXPECT_EQ(sink->required(), (std::map<std::string, int>{{"a", 2}, {"b", 2}}));
  threads.shutdown();
}

// An added codebase is required to scan fully once and its edits arrive relative to its root. A
// reconciliation marked meanwhile makes the next commit require full scans of all, once.
TEST(ManagerThreadsTest, WatchesAddedCodebasesAndReconciles) {
  base::metrics::ScopedTestRecorder recorder;
  testing::TempDir dir;
  const std::string root = dir / "w";
  testing::make_dirs(root + "/src");
  auto sink =
      std::make_shared<FakeSink>(std::initializer_list<FakeCodebase>{{.uuid = "a", .root = root}});
  ManagerThreads threads(dir / "storage", sink, nullptr, options());
  threads.watch_added_codebase("a", root);
  EXPECT_EQ(sink->required(), (std::map<std::string, int>{{"a", 1}}));
  testing::write_file(root + "/src/f", "x");
  EXPECT_TRUE(sink->wait_for_path("a", "src/f"));

  threads.check_watcher_before_commit();
  EXPECT_EQ(sink->required(), (std::map<std::string, int>{{"a", 1}}));
  require_reconciliation(threads.file_watcher_for_test()->flags().reconciliation_required,
                         "watcher_rescan");
  threads.check_watcher_before_commit();
  threads.check_watcher_before_commit();
  EXPECT_EQ(sink->required(), (std::map<std::string, int>{{"a", 2}}));
  EXPECT_EQ(recorder->counter_total("codebase_snapshot.client.file_watcher.reconciliation_required",
                                    {{"reason", "watcher_rescan"}}),
            1u);
  threads.shutdown();
  EXPECT_EQ(watch_count(*threads.file_watcher_for_test()), 0u);
}

// A watch that fails (here: beyond the watch limit) turns the watcher inactive for good, leaves no
// watch of any root, and requires full scans of every codebase, then on every commit.
TEST(ManagerThreadsTest, FailedWatchDeactivatesTheWatcher) {
  base::metrics::ScopedTestRecorder recorder;
  testing::TempDir dir;
  testing::make_dirs(dir / "small");
  testing::make_dirs(dir / "big/a/b");
  auto sink = std::make_shared<FakeSink>(std::initializer_list<FakeCodebase>{
      {.uuid = "small", .root = dir / "small"}, {.uuid = "big", .root = dir / "big"}});
  ManagerThreads::Options o = options();
  o.inotify.max_watches = 2;
  ManagerThreads threads(dir / "storage", sink, nullptr, o);
  threads.watch_added_codebase("small", dir / "small");
  threads.watch_added_codebase("big", dir / "big");
  const FileWatcher& watcher = *threads.file_watcher_for_test();
  EXPECT_FALSE(watcher.flags().active);
  EXPECT_TRUE(watcher.flags().reconciliation_required);
  EXPECT_TRUE(watcher.watched_roots().empty());
  EXPECT_EQ(watch_count(watcher), 0u);
  EXPECT_EQ(sink->required(), (std::map<std::string, int>{{"small", 2}, {"big", 2}}));
  for (const auto& record : recorder->records()) {  // the failed watch counts no reconciliation
    EXPECT_NE(record.name, "codebase_snapshot.client.file_watcher.reconciliation_required");
  }

  threads.check_watcher_before_commit();
  threads.check_watcher_before_commit();
  EXPECT_EQ(sink->required(), (std::map<std::string, int>{{"small", 4}, {"big", 4}}));
}

// A root that another codebase still has stays watched; the last one out unwatches it.
TEST(ManagerThreadsTest, SharedRootStaysWatched) {
  testing::TempDir dir;
  const std::string root = dir / "w";
  testing::make_dirs(root);
  auto sink = std::make_shared<FakeSink>(std::initializer_list<FakeCodebase>{
      {.uuid = "kind-a", .root = root}, {.uuid = "kind-b", .root = root + "/"}});
  ManagerThreads threads(dir / "storage", sink, nullptr, options());
  threads.watch_added_codebase("kind-a", root);
  const FileWatcher& watcher = *threads.file_watcher_for_test();
  sink->set({{.uuid = "kind-b", .root = root + "/"}});
  threads.unwatch_removed_root(root);
  EXPECT_EQ(watcher.watched_roots(), std::set<std::string>{root});
  EXPECT_EQ(watch_count(watcher), 1u);
  sink->set({});
  threads.unwatch_removed_root(root);
  EXPECT_TRUE(watcher.watched_roots().empty());
  EXPECT_EQ(watch_count(watcher), 0u);
}

// A paused drain and 4,097 events: the last is dropped and "queue_full" counted once; events
// after it are dropped; the next commit clears the flag and requires full scans.
TEST(ManagerThreadsTest, FullQueueRequiresFullScansAtTheNextCommit) {
  base::metrics::ScopedTestRecorder recorder;
  testing::TempDir storage;
  auto sink =
      std::make_shared<FakeSink>(std::initializer_list<FakeCodebase>{{.uuid = "a", .root = "/w"}});
  std::latch paused(1), resume(1);
  std::atomic<int> waits{0};
  ManagerThreads::Options o = options();
  o.drain_before_wait = [&] {
    if (waits++ == 0) {
      paused.count_down();
      resume.wait();
    }
  };
  ManagerThreads threads(storage.path(), sink, nullptr, o);
  paused.wait();
  FileWatcher& watcher = *threads.file_watcher_for_test();
  for (size_t i = 0; i <= kBatchQueueCapacity + 10; ++i) {
    watcher.inject(modified("/w/f" + std::to_string(i)));
  }
  watcher.sync();
  EXPECT_TRUE(watcher.flags().reconciliation_required);
  resume.count_down();
  ASSERT_TRUE(threads.drain_progress()->wait_for_batches(kBatchQueueCapacity, kBound));
  EXPECT_EQ(recorder->counter_total("codebase_snapshot.client.file_watcher.reconciliation_required",
                                    {{"reason", "queue_full"}}),
            1u);
  EXPECT_TRUE(watcher.flags().reconciliation_required);
  size_t forwarded = 0;
  for (const Sent& s : sink->sent()) forwarded += s.paths.size();
  EXPECT_EQ(forwarded, kBatchQueueCapacity);
  threads.check_watcher_before_commit();
  EXPECT_FALSE(watcher.flags().reconciliation_required);
  EXPECT_EQ(sink->required(), (std::map<std::string, int>{{"a", 1}}));
  // The drain's pause hook refers to this frame: the drain must be gone before it is.
  threads.shutdown();
}

// The first check finds the storage over the operational limit: counted once before the
// constructor returns; a check that cannot measure leaves the status Unmeasured.
TEST(ManagerThreadsTest, FirstBudgetCheck) {
  const struct {
    const char* name;
    StatfsCall statfs;
    BudgetStatus status;
    bool exceeded;
    uint64_t counted;
  } cases[] = {
      {"within", roomy, BudgetStatus::kWithin, false, 0},
      {"exceeded",
       [](const std::string&) {
         return std::optional(StatfsFigures{.blocks = 1, .bavail = 1, .bsize = 1, .frsize = 1});
       },
       BudgetStatus::kExceeded, true, 1},
      {"unmeasurable", [](const std::string&) { return std::optional<StatfsFigures>(); },
       BudgetStatus::kUnmeasured, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::metrics::ScopedTestRecorder recorder;
    testing::TempDir storage;
    // Outside the three directories that a clean-up removes.
    testing::write_file(storage / "other", "some bytes");
    auto sink = std::make_shared<FakeSink>(std::initializer_list<FakeCodebase>{});
    ManagerThreads::Options o = options();
    o.statfs = c.statfs;
    ManagerThreads threads(storage.path(), sink, nullptr, o);
    EXPECT_EQ(threads.storage_budget()->status(), c.status);
    EXPECT_EQ(threads.storage_budget_exceeded(), c.exceeded);
    EXPECT_EQ(threads.is_within_storage_budget(), c.status == BudgetStatus::kWithin);
    EXPECT_EQ(
        recorder->counter_total("codebase_snapshot.client.storage_budget.operational_exceeded"),
        c.counted);
  }
}

}  // namespace
}  // namespace vorlan::manager
