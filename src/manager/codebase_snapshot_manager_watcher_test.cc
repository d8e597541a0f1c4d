// The manager with its file watcher and budget monitor running: what adding, removing and
// committing codebases do to the watches, the requirements and the engines.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>

#include "src/manager/codebase_snapshot_manager.h"
#include "src/manager/fake_engine_test.h"
#include "tests/support/run_task.h"
#include "tests/support/testing.h"

namespace vorlan::manager {
namespace {

namespace asio = boost::asio;
using testing::FakeOpener;

constexpr auto kBound = std::chrono::seconds(30);

size_t watch_count(const FileWatcher& watcher) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(watcher.inotify_fd()));
  size_t count = 0;
  for (std::string line; std::getline(info, line);) count += line.starts_with("inotify wd:");
  return count;
}

struct Figures {
  std::atomic<bool> over{false};  // used bytes far over the operational limit
};

class ManagerWatcherTest : public ::testing::Test {
 protected:
  void start(ManagerThreads::Options threads = ManagerThreads::Options()) {
    threads.statfs = [figures = figures_](const std::string&) -> std::optional<StatfsFigures> {
      // 100 GiB total, and either plenty available or none: then every stored byte is over.
      return StatfsFigures{
          .blocks = 100 * kGiB, .bavail = figures->over ? 0 : 50 * kGiB, .bsize = 1, .frsize = 1};
    };
    ManagerOptions options{.home = home_.path()};
    options.threads = std::move(threads);
    manager_ = CodebaseSnapshotManager::create(dir_ / "storage", nullptr, opener_, options);
  }
  Result<AppliedSpecs, ManagerError> apply(std::vector<CodebaseSpec> codebases) {
    return vorlan::testing::run_task(io_, manager_->apply_codebase_specs(std::move(codebases)));
  }
  Result<engine::SnapshotResult, ManagerError> commit(const std::string& uuid) {
    return vorlan::testing::run_task(io_, manager_->commit(uuid, "x"));
  }
  FileWatcher& watcher() { return *manager_->threads_for_test().file_watcher_for_test(); }

  vorlan::testing::TempDir home_, dir_;
  std::shared_ptr<Figures> figures_ = std::make_shared<Figures>();
  asio::io_context io_;
  std::shared_ptr<FakeOpener> opener_ = std::make_shared<FakeOpener>();
  std::shared_ptr<CodebaseSnapshotManager> manager_;
};

// A codebase named by its Git directory ("repo/.git") is watched by the root its engine reports
// ("repo"): its edits arrive, and removing it leaves no watch behind.
TEST_F(ManagerWatcherTest, WatchesTheRootTheEngineReports) {
  const std::string repo = dir_ / "repo";
  vorlan::testing::make_dirs(repo + "/.git");
  vorlan::testing::make_dirs(repo + "/src");
  opener_->report_root(repo + "/.git", repo);
  start();
  ASSERT_TRUE(apply({CodebaseSpec{"a", repo + "/.git", 0, CodebaseKind::kUnspecified}}));
  EXPECT_EQ(watcher().watched_roots(), std::set<std::string>{repo});
  vorlan::testing::write_file(repo + "/src/main.cc", "int main() {}\n");
  EXPECT_TRUE(opener_->latest("a")->wait_changed_path("src/main.cc"));

  ASSERT_TRUE(apply({}));
  EXPECT_TRUE(watcher().watched_roots().empty());
  EXPECT_EQ(watch_count(watcher()), 0u);
}

// An ended engine's root leaves the watcher with it: when its successor opens on another root,
// and when its successor fails to open (the requirement stays).
TEST_F(ManagerWatcherTest, AReplacedEngineLeavesNoStaleWatch) {
  const std::string x = dir_ / "x", y = dir_ / "y";
  vorlan::testing::make_dirs(x);
  vorlan::testing::make_dirs(y);
  start();
  ASSERT_TRUE(apply({CodebaseSpec{"a", x, 0, CodebaseKind::kUnspecified}}));
  EXPECT_EQ(watcher().watched_roots(), std::set<std::string>{x});

  opener_->latest("a")->end();
  auto r = apply({CodebaseSpec{"a", y, 0, CodebaseKind::kUnspecified}});
  ASSERT_TRUE(r && r->applied.size() == 1);
  EXPECT_EQ(watcher().watched_roots(), std::set<std::string>{y});
  EXPECT_EQ(watch_count(watcher()), 1u);

  opener_->latest("a")->end();
  opener_->fail_root(y);
  r = apply({CodebaseSpec{"a", y, 0, CodebaseKind::kUnspecified}});
  ASSERT_TRUE(r && r->rejected.size() == 1);
  EXPECT_TRUE(watcher().watched_roots().empty());
  EXPECT_EQ(watch_count(watcher()), 0u);
  EXPECT_TRUE(manager_->full_scan_requirement("a").has_value());
}

// An added codebase's first commit scans fully; later ones take the changes reported to the
// engine; a reconciliation marked meanwhile makes the next one full again. Shutdown leaves no
// watch and no drain thread, twice.
TEST_F(ManagerWatcherTest, OnlyTheFirstCommitAndReconciliationsScanFully) {
  const std::string tree = dir_ / "w";
  vorlan::testing::make_dirs(tree);
  start();
  ASSERT_TRUE(apply({CodebaseSpec{"a", tree, 0, CodebaseKind::kUnspecified}}));
  EXPECT_EQ(manager_->full_scan_requirement("a"), 1u);
  ASSERT_TRUE(commit("a"));
  ASSERT_TRUE(commit("a"));
  require_reconciliation(watcher().flags().reconciliation_required, "watcher_rescan");
  ASSERT_TRUE(commit("a"));
  ASSERT_TRUE(commit("a"));
  std::vector<bool> full;
  for (const auto& pass : opener_->latest("a")->passes()) full.push_back(pass.full_scan);
  EXPECT_EQ(full, (std::vector<bool>{true, false, true, false}));

  const auto drain = manager_->threads_for_test().drain_progress();
  manager_->shutdown();
  EXPECT_TRUE(drain->wait_ended(kBound));
  EXPECT_EQ(watch_count(watcher()), 0u);
  manager_->shutdown();
}

// The full-scan flags of a codebase's passes, in order.
std::vector<bool> full_scans(const FakeOpener& opener, const std::string& uuid) {
  std::vector<bool> full;
  for (const auto& pass : opener.latest(uuid)->passes()) full.push_back(pass.full_scan);
  return full;
}

// A root deleted, made anew, swapped by renames: each commit of its codebase scans fully until
// the root is watched again and once after, then edits reach the engine and commits are
// incremental again; a codebase beside it is not disturbed. A root named by a link that is
// retargeted does the same.
TEST_F(ManagerWatcherTest, ALostRootScansFullyUntilWatchedAgain) {
  const std::string tree = dir_ / "w", other = dir_ / "other", link = dir_ / "link";
  vorlan::testing::make_dirs(tree);
  vorlan::testing::make_dirs(other);
  vorlan::testing::make_dirs(dir_ / "a");
  vorlan::testing::make_dirs(dir_ / "b");
  std::filesystem::create_directory_symlink(dir_ / "a", link);
  start();
  ASSERT_TRUE(apply({CodebaseSpec{"w", tree, 0, CodebaseKind::kUnspecified},
                     CodebaseSpec{"other", other, 0, CodebaseKind::kUnspecified},
                     CodebaseSpec{"link", link, 0, CodebaseKind::kUnspecified}}));
  for (const char* uuid : {"w", "other", "link"}) {
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(commit(uuid));
  }

  std::filesystem::remove(tree);
  ASSERT_TRUE(commit("w"));
  ASSERT_TRUE(commit("other"));
  ASSERT_TRUE(commit("w"));  // still gone
  vorlan::testing::make_dirs(tree);
  ASSERT_TRUE(commit("w"));
  ASSERT_TRUE(commit("w"));
  vorlan::testing::write_file(tree + "/f", "x");
  EXPECT_TRUE(opener_->latest("w")->wait_changed_path("f"));

  vorlan::testing::make_dirs(dir_ / "new");
  std::filesystem::rename(tree, dir_ / "old");
  std::filesystem::rename(dir_ / "new", tree);
  ASSERT_TRUE(commit("w"));
  ASSERT_TRUE(commit("w"));
  vorlan::testing::write_file(tree + "/g", "x");
  EXPECT_TRUE(opener_->latest("w")->wait_changed_path("g"));
  EXPECT_EQ(full_scans(*opener_, "w"),
            (std::vector<bool>{true, false, true, true, true, false, true, false}));
  EXPECT_EQ(full_scans(*opener_, "other"), (std::vector<bool>{true, false, false}));

  ASSERT_EQ(vorlan::testing::run({"ln", "-sfn", dir_ / "b", link}).status, 0);
  ASSERT_TRUE(commit("link"));
  ASSERT_TRUE(commit("link"));
  vorlan::testing::write_file(dir_ / "b/h", "x");
  EXPECT_TRUE(opener_->latest("link")->wait_changed_path("h"));
  EXPECT_EQ(full_scans(*opener_, "link"), (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(watcher().watched_roots(), (std::set<std::string>{tree, other, link}));
}

// A directory above the root renamed, and a new tree made at the root's path: no watch of the
// root sees that, yet the next commit finds the path naming another directory, scans fully and
// watches the new tree; the moved-away copy's edits no longer reach the engine, the new tree's
// do, and commits are incremental again.
TEST_F(ManagerWatcherTest, ARootWhoseParentWasRenamedIsWatchedAnew) {
  const std::string parent = dir_ / "work", tree = parent + "/w";
  vorlan::testing::make_dirs(tree + "/sub");
  start();
  ASSERT_TRUE(apply({CodebaseSpec{"w", tree, 0, CodebaseKind::kUnspecified}}));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(commit("w"));

  std::filesystem::rename(parent, dir_ / "work-old");
  vorlan::testing::make_dirs(tree + "/sub");
  ASSERT_TRUE(commit("w"));
  // Events come in order: an edit of the old copy would reach the engine before the new one's.
  vorlan::testing::write_file(dir_ / "work-old/w/sub/stale", "x");
  vorlan::testing::write_file(tree + "/sub/g", "x");
  EXPECT_TRUE(opener_->latest("w")->wait_changed_path("sub/g"));
  EXPECT_FALSE(opener_->latest("w")->changed_paths().contains("sub/stale"));
  ASSERT_TRUE(commit("w"));
  EXPECT_EQ(full_scans(*opener_, "w"), (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(watch_count(watcher()), 2u);  // w and w/sub of the new tree
}

// A watch that fails when a codebase is added: the watcher is inactive for good, no root is
// watched, every codebase must scan fully, and the codebase is applied all the same.
TEST_F(ManagerWatcherTest, FailedWatchLeavesEveryCommitFull) {
  vorlan::testing::make_dirs(dir_ / "small");
  vorlan::testing::make_dirs(dir_ / "big/a/b");
  ManagerThreads::Options threads;
  threads.inotify.max_watches = 2;
  start(std::move(threads));
  auto applied = apply({CodebaseSpec{"small", dir_ / "small", 0, CodebaseKind::kUnspecified},
                        CodebaseSpec{"big", dir_ / "big", 0, CodebaseKind::kUnspecified}});
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->applied.size(), 2u);
  EXPECT_FALSE(watcher().flags().active);
  EXPECT_EQ(watch_count(watcher()), 0u);
  EXPECT_TRUE(manager_->full_scan_requirement("small").has_value());
  EXPECT_TRUE(manager_->full_scan_requirement("big").has_value());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(commit("small"));
  for (const auto& pass : opener_->latest("small")->passes()) EXPECT_TRUE(pass.full_scan);
}

// The monitor finds the storage over budget: commits succeed without a pass and nothing is
// forwarded; after it recovers, the next commit scans fully.
TEST_F(ManagerWatcherTest, ExceededBudgetPausesSnapshotsAndForwarding) {
  const std::string tree = dir_ / "w";
  vorlan::testing::make_dirs(tree);
  vorlan::testing::write_file(dir_ / "storage/kept", std::string(1000, 'x'));
  ManagerThreads::Options threads;
  threads.monitor_interval = std::chrono::milliseconds(1);
  start(std::move(threads));
  ASSERT_TRUE(apply({CodebaseSpec{"a", tree, 0, CodebaseKind::kUnspecified}}));
  ASSERT_TRUE(commit("a"));
  const auto monitor = manager_->threads_for_test().monitor_progress();
  auto next_checks = [&] {
    return monitor->wait_for_checks(monitor->completed_checks() + 2, kBound);
  };

  figures_->over = true;
  ASSERT_TRUE(next_checks());
  EXPECT_FALSE(manager_->is_within_storage_budget());
  const size_t passes = opener_->latest("a")->passes().size();
  ASSERT_TRUE(commit("a"));
  EXPECT_EQ(opener_->latest("a")->passes().size(), passes);  // no job sent

  figures_->over = false;
  ASSERT_TRUE(next_checks());
  EXPECT_TRUE(manager_->is_within_storage_budget());
  ASSERT_TRUE(commit("a"));
  EXPECT_TRUE(opener_->latest("a")->passes().back().full_scan);
}

// Destroying the manager without a shutdown ends the monitor and the drain.
TEST_F(ManagerWatcherTest, DestructionEndsBothThreads) {
  start();
  const auto monitor = manager_->threads_for_test().monitor_progress();
  const auto drain = manager_->threads_for_test().drain_progress();
  manager_.reset();
  EXPECT_TRUE(monitor->wait_ended(kBound));
  EXPECT_TRUE(drain->wait_ended(kBound));
}

}  // namespace
}  // namespace vorlan::manager
