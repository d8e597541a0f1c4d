#include "src/manager/inotify_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace vorlan::manager {
namespace {

constexpr auto kBound = std::chrono::seconds(30);

// Collects what the watcher reports, for the test thread to wait on.
class Collector {
 public:
  NotifyHandler handler() {
    return [this](NotifyResult result) {
      std::lock_guard lock(mu_);
      results_.push_back(std::move(result));
      changed_.notify_all();
    };
  }

  // Waits until some event since position `from` names `path`; returns the position after it.
  size_t wait_for_path(const std::string& path, size_t from = 0) {
    std::unique_lock lock(mu_);
    size_t found = 0;
    const bool seen = changed_.wait_for(lock, kBound, [&] {
      for (size_t i = from; i < results_.size(); ++i) {
        const auto* event = std::get_if<NotifyEvent>(&results_[i]);
        if (event == nullptr) continue;
        for (const std::string& p : event->paths) {
          if (p == path) {
            found = i + 1;
            return true;
          }
        }
      }
      return false;
    });
    EXPECT_TRUE(seen) << "no event for " << path;
    return found;
  }

  template <typename Pred>
  bool wait_until(Pred pred) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kBound, [&] { return pred(results_); });
  }

  // Every (kind, path) reported in [from, to).
  std::vector<std::pair<ChangeKind, std::string>> events(size_t from, size_t to) const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<ChangeKind, std::string>> out;
    for (size_t i = from; i < to && i < results_.size(); ++i) {
      if (const auto* event = std::get_if<NotifyEvent>(&results_[i])) {
        for (const std::string& p : event->paths) out.emplace_back(event->kind, p);
      }
    }
    return out;
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return results_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<NotifyResult> results_;  // guarded by mu_
};

// The number of watches the kernel holds for the descriptor.
size_t watch_count(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  size_t count = 0;
  for (std::string line; std::getline(info, line);) count += line.starts_with("inotify wd:");
  return count;
}

// Events are read in order: once a sentinel written after an action is reported, everything the
// action caused has been reported before it.
size_t mark(Collector& collector, const std::string& dir, size_t from) {
  static int n = 0;
  const std::string sentinel = dir + "/sentinel-" + std::to_string(++n);
  testing::write_file(sentinel, "");
  return collector.wait_for_path(sentinel, from);
}

std::unique_ptr<InotifyWatcher> make(Collector& collector, InotifyOptions options = {}) {
  auto watcher = InotifyWatcher::create(collector.handler(), options);
  EXPECT_TRUE(watcher.has_value());
  return watcher ? std::move(*watcher) : nullptr;
}

// Every directory below the root is watched, none reached through a link; unwatching removes
// them all.
TEST(InotifyWatcherTest, WatchesEveryDirectoryWithoutFollowingLinks) {
  testing::TempDir dir;
  const std::string root = dir / "w";
  testing::write_file(root + "/a/b/f", "x");
  testing::make_dirs(root + "/c");
  testing::write_file(dir / "outside/d/e/f", "x");
  std::filesystem::create_directory_symlink(dir / "outside", root + "/link");
  Collector collector;
  auto watcher = make(collector);
  ASSERT_TRUE(watcher->watch(root).has_value());
  EXPECT_EQ(watch_count(watcher->inotify_fd()), 4u);  // w, a, a/b, c
  // A change behind the link is not reported; one inside is, with the root's text.
  testing::write_file(dir / "outside/d/e/g", "x");
  const size_t end = mark(collector, root + "/a/b", 0);
  for (const auto& [kind, path] : collector.events(0, end)) {
    EXPECT_TRUE(path.starts_with(root + "/a/b/sentinel")) << path;
  }
  ASSERT_TRUE(watcher->unwatch(root).has_value());
  EXPECT_EQ(watch_count(watcher->inotify_fd()), 0u);
  EXPECT_FALSE(watcher->unwatch(root).has_value());
}

// Each kind of change to a file, and the kind it is reported as.
TEST(InotifyWatcherTest, ReportsFileChangesByKind) {
  testing::TempDir dir;
  const std::string root = dir / "w";
  testing::write_file(root + "/sub/old", "1");
  testing::write_file(root + "/sub/gone", "1");
  testing::write_file(root + "/sub/moved", "1");
  Collector collector;
  auto watcher = make(collector);
  ASSERT_TRUE(watcher->watch(root).has_value());
  const std::string sub = root + "/sub";
  const struct {
    const char* name;
    std::function<void()> act;
    std::vector<std::pair<ChangeKind, std::string>> expected;
  } cases[] = {
      {"create",
       [&] { testing::write_file(sub + "/new", "x"); },
       {{ChangeKind::kCreate, sub + "/new"}, {ChangeKind::kModify, sub + "/new"}}},
      {"append",
       [&] {
         const int fd = ::open((sub + "/old").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_EQ(::write(fd, "2", 1), 1);
         ::close(fd);
       },
       {{ChangeKind::kModify, sub + "/old"}}},
      {"chmod",
       [&] { ASSERT_EQ(::chmod((sub + "/old").c_str(), 0755), 0); },
       {{ChangeKind::kModify, sub + "/old"}}},
      {"delete",
       [&] { ASSERT_EQ(::unlink((sub + "/gone").c_str()), 0); },
       {{ChangeKind::kRemove, sub + "/gone"}}},
      {"rename",
       [&] { std::filesystem::rename(sub + "/moved", sub + "/renamed"); },
       {{ChangeKind::kModify, sub + "/moved"}, {ChangeKind::kModify, sub + "/renamed"}}},
  };
  size_t from = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    const size_t end = mark(collector, root, from);
    const auto got = collector.events(from, end);
    for (const auto& want : c.expected) {
      EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want.second;
    }
    from = end;
  }
}

// `mkdir -p a/b && echo x > a/b/f` in one burst, and `cp -r` of a tree: whatever lands in a new
// directory before its watch exists is reported as created, and the new directories are watched.
TEST(InotifyWatcherTest, NewDirectoriesAreWatchedAndTheirContentsReported) {
  testing::TempDir dir;
  const std::string root = dir / "w";
  testing::make_dirs(root);
  testing::write_file(dir / "tree/x/y/deep", "1");
  testing::write_file(dir / "tree/top", "1");
  Collector collector;
  auto watcher = make(collector);
  ASSERT_TRUE(watcher->watch(root).has_value());

  ASSERT_EQ(testing::run({"sh", "-c", "mkdir -p a/b && echo x > a/b/f"}, {}, root).status, 0);
  size_t at = collector.wait_for_path(root + "/a/b/f");
  ASSERT_EQ(testing::run({"cp", "-r", dir / "tree", root + "/copy"}).status, 0);
  for (const char* rel : {"/copy/top", "/copy/x", "/copy/x/y", "/copy/x/y/deep"}) {
    collector.wait_for_path(root + rel, at);
  }
  // Both new trees are watched all the way down.
  at = collector.size();
  testing::write_file(root + "/a/b/g", "x");
  at = collector.wait_for_path(root + "/a/b/g", at);
  testing::write_file(root + "/copy/x/y/more", "x");
  collector.wait_for_path(root + "/copy/x/y/more", at);
  EXPECT_EQ(watch_count(watcher->inotify_fd()), 6u);  // w, a, a/b, copy, copy/x, copy/x/y
}

// A directory moved inside the tree is watched under its new name only; one moved out of it is
// no longer watched at all.
TEST(InotifyWatcherTest, MovedDirectoriesCarryNoStalePath) {
  testing::TempDir dir;
  const std::string root = dir / "w";
  testing::write_file(root + "/d/inner/f", "1");
  Collector collector;
  auto watcher = make(collector);
  ASSERT_TRUE(watcher->watch(root).has_value());
  ASSERT_EQ(watch_count(watcher->inotify_fd()), 3u);

  ASSERT_EQ(testing::run({"mv", root + "/d", root + "/e"}).status, 0);
  size_t from = collector.wait_for_path(root + "/e");
  testing::write_file(root + "/e/inner/g", "x");
  const size_t end = mark(collector, root + "/e/inner", from);
  for (const auto& [kind, path] : collector.events(from, end)) {
    EXPECT_FALSE(path.starts_with(root + "/d/")) << path;
  }
  const auto got = collector.events(from, end);
  EXPECT_NE(std::find(got.begin(), got.end(), std::pair{ChangeKind::kCreate, root + "/e/inner/g"}),
            got.end());
  EXPECT_EQ(watch_count(watcher->inotify_fd()), 3u);

  ASSERT_EQ(testing::run({"mv", root + "/e", dir / "away"}).status, 0);
  from = collector.wait_for_path(root + "/e", end);
  testing::write_file(dir / "away/inner/h", "x");
  const size_t last = mark(collector, root, from);
  for (const auto& [kind, path] : collector.events(from, last)) {
    EXPECT_EQ(path.find("/h"), std::string::npos) << path;
  }
  EXPECT_EQ(watch_count(watcher->inotify_fd()), 1u);
}

// Nested roots share the kernel's watches: unwatching the inner root keeps what the outer one
// needs. Paths are the root's own text joined with names, links and all.
TEST(InotifyWatcherTest, NestedRootsAndRootTexts) {
  testing::TempDir dir;
  const std::string outer = dir / "w";
  const std::string inner = outer + "/sub";
  testing::write_file(inner + "/f", "1");
  std::filesystem::create_directory_symlink(outer, dir / "link");
  Collector collector;
  auto watcher = make(collector);
  ASSERT_TRUE(watcher->watch(outer).has_value());
  ASSERT_TRUE(watcher->watch(inner).has_value());
  ASSERT_TRUE(watcher->watch(dir / "link/").has_value());
  // w and sub, and the directory holding the link, watched for a retarget.
  EXPECT_EQ(watch_count(watcher->inotify_fd()), 3u);

  testing::write_file(inner + "/g", "x");
  const size_t end = mark(collector, inner, 0);
  std::set<std::string> paths;
  for (const auto& [kind, path] : collector.events(0, end)) paths.insert(path);
  EXPECT_TRUE(paths.contains(inner + "/g"));
  EXPECT_TRUE(paths.contains(dir / "link/sub/g"));

  ASSERT_TRUE(watcher->unwatch(inner).has_value());
  ASSERT_TRUE(watcher->unwatch(dir / "link/").has_value());
  EXPECT_EQ(watch_count(watcher->inotify_fd()), 2u);
  testing::write_file(inner + "/h", "x");
  collector.wait_for_path(inner + "/h", end);
  ASSERT_TRUE(watcher->unwatch(outer).has_value());
  EXPECT_EQ(watch_count(watcher->inotify_fd()), 0u);
}

// Waits until `root` is reported lost.
bool wait_for_loss(Collector& collector, const std::string& root) {
  return collector.wait_until([&](const std::vector<NotifyResult>& results) {
    for (const NotifyResult& r : results) {
      const auto* event = std::get_if<NotifyEvent>(&r);
      if (event != nullptr && event->kind == ChangeKind::kRootLost &&
          event->paths == std::vector<std::string>{root}) {
        return true;
      }
    }
    return false;
  });
}

// Writes `stale` (a file in a moved-away copy; none when empty), then `fresh`, and waits for the
// report of `fresh` as `fresh_shown`. Events come in order: a report of the stale write would come
// first, and there is none.
void expect_moved_away_copy_silent(Collector& collector, const std::string& stale,
                                   const std::string& fresh, const std::string& fresh_shown) {
  const size_t from = collector.size();
  if (!stale.empty()) testing::write_file(stale, "x");
  testing::write_file(fresh, "x");
  const size_t end = collector.wait_for_path(fresh_shown, from);
  for (const auto& [kind, path] : collector.events(from, end)) {
    EXPECT_EQ(path.find("stale"), std::string::npos) << path;
  }
}

// A root deleted and made anew, swapped for another directory by renames, or moved away and made
// again later: the loss is reported, the new directory is watched all the way down as soon as it
// exists (no one asks), the old one reports nothing more, and the root is named once as having
// missed events.
TEST(InotifyWatcherTest, ALostRootIsWatchedAgainOnceItExists) {
  const struct {
    const char* name;
    const char* replace;  // run in the root's parent
    const char* later;    // run once the loss was seen; null: none
  } cases[] = {
      {"deleted and made anew", "rm -rf w && mkdir -p w/sub", nullptr},
      {"swapped by renames", "mkdir -p new/sub && mv w old && mv new w", nullptr},
      {"moved away, made later", "mv w old", "mkdir -p w/sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string root = dir / "w";
    testing::write_file(root + "/sub/f", "1");
    Collector collector;
    auto watcher = make(collector);
    ASSERT_TRUE(watcher->watch(root).has_value());
    EXPECT_TRUE(watcher->rewatch_lost_roots().roots.empty());

    ASSERT_EQ(testing::run({"sh", "-c", c.replace}, {}, dir.path()).status, 0);
    ASSERT_TRUE(wait_for_loss(collector, root));
    // The loss is delivered before the root is watched again, and a file written before that is
    // never reported (the root's next commit scans fully for it): the events queued by now are
    // handled first, so the new tree is watched before the test writes into it.
    watcher->sync();
    if (c.later != nullptr) {
      const InotifyWatcher::MissedRoots missing = watcher->rewatch_lost_roots();
      EXPECT_EQ(missing.roots, std::vector<std::string>{root});
      EXPECT_TRUE(missing.still_lost);
      ASSERT_EQ(testing::run({"sh", "-c", c.later}, {}, dir.path()).status, 0);
      watcher->sync();
    }
    expect_moved_away_copy_silent(
        collector, std::filesystem::exists(dir / "old") ? dir / "old/sub/stale" : std::string(),
        root + "/sub/g", root + "/sub/g");
    const InotifyWatcher::MissedRoots missed = watcher->rewatch_lost_roots();
    EXPECT_EQ(missed.roots, std::vector<std::string>{root});
    EXPECT_FALSE(missed.still_lost);
    EXPECT_TRUE(watcher->rewatch_lost_roots().roots.empty());
    EXPECT_EQ(watch_count(watcher->inotify_fd()), 2u);  // w and w/sub
    ASSERT_TRUE(watcher->unwatch(root).has_value());
    EXPECT_EQ(watch_count(watcher->inotify_fd()), 0u);
  }
}

// A directory above the root renamed, with a tree made at the root's path at once or later: no
// watch of the root sees it, but verify_root_paths() finds the path naming another directory (or
// none), reports the loss and watches the new tree once it exists; the moved-away copy reports
// nothing more. Before that, a root whose path still names its directory is never lost by it.
TEST(InotifyWatcherTest, ARootWhoseParentWasRenamedIsLostOnVerify) {
  const struct {
    const char* name;
    const char* root;     // below the test's directory
    const char* replace;  // run there
    const char* later;    // run once the loss was seen; null: none
    size_t watches;       // at the end
  } cases[] = {
      {"new tree at once", "work/w", "mv work old && mkdir -p work/w/sub", nullptr, 2},
      {"trailing slash", "work/w/", "mv work old && mkdir -p work/w/sub", nullptr, 2},
      {"new tree later", "work/w", "mv work old", "mkdir -p work/w/sub", 2},
      {"through a link", "link", "mv work old && mkdir -p work/w/sub", nullptr, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string root = dir / c.root;
    testing::write_file(dir / "work/w/sub/f", "1");
    std::filesystem::create_directory_symlink(dir / "work/w", dir / "link");
    Collector collector;
    auto watcher = make(collector);
    ASSERT_TRUE(watcher->watch(root).has_value());
    watcher->verify_root_paths();
    watcher->sync();
    EXPECT_TRUE(watcher->rewatch_lost_roots().roots.empty());

    ASSERT_EQ(testing::run({"sh", "-c", c.replace}, {}, dir.path()).status, 0);
    watcher->verify_root_paths();
    ASSERT_TRUE(wait_for_loss(collector, root));
    watcher->sync();
    if (c.later != nullptr) {
      const InotifyWatcher::MissedRoots missing = watcher->rewatch_lost_roots();
      EXPECT_EQ(missing.roots, std::vector<std::string>{root});
      EXPECT_TRUE(missing.still_lost);
      ASSERT_EQ(testing::run({"sh", "-c", c.later}, {}, dir.path()).status, 0);
      // Nothing watched sees the new tree made: the next call watches it.
      const InotifyWatcher::MissedRoots found = watcher->rewatch_lost_roots();
      EXPECT_EQ(found.roots, std::vector<std::string>{root});
      EXPECT_FALSE(found.still_lost);
    } else {
      const InotifyWatcher::MissedRoots missed = watcher->rewatch_lost_roots();
      EXPECT_EQ(missed.roots, std::vector<std::string>{root});
      EXPECT_FALSE(missed.still_lost);
    }
    EXPECT_TRUE(watcher->rewatch_lost_roots().roots.empty());
    const std::string shown = root.ends_with('/') ? root.substr(0, root.size() - 1) : root;
    expect_moved_away_copy_silent(collector, dir / "old/w/sub/stale", dir / "work/w/sub/g",
                                  shown + "/sub/g");
    watcher->verify_root_paths();
    watcher->sync();
    EXPECT_TRUE(watcher->rewatch_lost_roots().roots.empty());
    EXPECT_EQ(watch_count(watcher->inotify_fd()), c.watches);  // w, w/sub (and the link's dir)
    ASSERT_TRUE(watcher->unwatch(root).has_value());
    EXPECT_EQ(watch_count(watcher->inotify_fd()), 0u);
  }
}

// A root named by a link follows the link when it is retargeted; a target that does not exist
// yet is watched at the latest when rewatch_lost_roots is called after it appeared.
TEST(InotifyWatcherTest, ARetargetedLinkRootIsWatchedThroughItsNewTarget) {
  testing::TempDir dir;
  testing::write_file(dir / "a/f", "1");
  testing::write_file(dir / "b/f", "1");
  const std::string root = dir / "link";
  std::filesystem::create_directory_symlink(dir / "a", root);
  Collector collector;
  auto watcher = make(collector);
  ASSERT_TRUE(watcher->watch(root).has_value());

  ASSERT_EQ(testing::run({"ln", "-sfn", dir / "b", root}).status, 0);
  ASSERT_TRUE(wait_for_loss(collector, root));
  watcher->sync();  // the new target is watched before the test writes into it
  size_t from = collector.size();
  testing::write_file(dir / "a/stale", "x");
  testing::write_file(dir / "b/g", "x");
  size_t end = collector.wait_for_path(root + "/g", from);
  for (const auto& [kind, path] : collector.events(from, end)) {
    EXPECT_EQ(path.find("stale"), std::string::npos) << path;
  }
  InotifyWatcher::MissedRoots missed = watcher->rewatch_lost_roots();
  EXPECT_EQ(missed.roots, std::vector<std::string>{root});
  EXPECT_FALSE(missed.still_lost);

  // Retargeted to a directory made only afterwards: nothing in the link's directory changes then.
  ASSERT_EQ(testing::run({"ln", "-sfn", dir / "c", root}).status, 0);
  watcher->sync();
  missed = watcher->rewatch_lost_roots();
  EXPECT_EQ(missed.roots, std::vector<std::string>{root});
  EXPECT_TRUE(missed.still_lost);
  testing::make_dirs(dir / "c");
  missed = watcher->rewatch_lost_roots();
  EXPECT_EQ(missed.roots, std::vector<std::string>{root});
  EXPECT_FALSE(missed.still_lost);
  from = collector.size();
  testing::write_file(dir / "c/h", "x");
  collector.wait_for_path(root + "/h", from);
  EXPECT_EQ(watch_count(watcher->inotify_fd()), 2u);  // c, and the link's directory
  ASSERT_TRUE(watcher->unwatch(root).has_value());
  EXPECT_EQ(watch_count(watcher->inotify_fd()), 0u);
}

// At the watch limit: a tree that does not fit fails whole and leaves no watch; a directory
// created later that does not fit is reported as an error.
TEST(InotifyWatcherTest, WatchLimit) {
  testing::TempDir dir;
  const std::string root = dir / "w";
  testing::make_dirs(root + "/a/b");
  Collector collector;
  auto tight = make(collector, InotifyOptions{.max_watches = 2});
  const auto failed = tight->watch(root);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().os_code(), ENOSPC);
  EXPECT_EQ(watch_count(tight->inotify_fd()), 0u);

  auto exact = make(collector, InotifyOptions{.max_watches = 3});
  ASSERT_TRUE(exact->watch(root).has_value());
  testing::make_dirs(root + "/a/new");
  ASSERT_TRUE(collector.wait_until([&](const std::vector<NotifyResult>& results) {
    for (const NotifyResult& r : results) {
      const auto* error = std::get_if<NotifyError>(&r);
      if (error != nullptr && error->error.os_code() == ENOSPC &&
          error->paths == std::vector<std::string>{root + "/a/new"}) {
        return true;
      }
    }
    return false;
  }));
}

// While the handler is busy, the kernel's queue overflows; the loss is reported as the rescan
// flag.
TEST(InotifyWatcherTest, QueueOverflowRaisesTheRescanFlag) {
  testing::TempDir dir;
  const std::string root = dir / "w";
  testing::write_file(root + "/f", "1");
  testing::write_file(root + "/g", "1");
  std::latch entered(1), release(1);
  std::atomic<bool> first{true};
  Collector collector;
  NotifyHandler collect = collector.handler();
  auto made = InotifyWatcher::create([&](NotifyResult result) {
    if (first.exchange(false)) {
      entered.count_down();
      release.wait();
    }
    collect(std::move(result));
  });
  ASSERT_TRUE(made.has_value());
  auto& watcher = *made;
  ASSERT_TRUE(watcher->watch(root).has_value());
  ASSERT_EQ(::chmod((root + "/f").c_str(), 0600), 0);
  entered.wait();  // the event thread now reads nothing
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  size_t limit = 16384;
  limit_file >> limit;
  // Alternating between two files: the kernel merges an event equal to the one before it.
  for (size_t i = 0; i <= limit + 1; ++i) {
    ASSERT_EQ(::chmod((root + (i % 2 ? "/f" : "/g")).c_str(), 0600), 0);
  }
  release.count_down();
  EXPECT_TRUE(collector.wait_until([](const std::vector<NotifyResult>& results) {
    for (const NotifyResult& r : results) {
      const auto* event = std::get_if<NotifyEvent>(&r);
      if (event != nullptr && event->rescan && event->paths.empty()) return true;
    }
    return false;
  }));
}

// When the event thread's wait fails, the handler gets the error and the thread ends; a watch
// asked for before or after that returns instead of waiting for it.
TEST(InotifyWatcherTest, AFailedWaitStrandsNoCaller) {
  testing::TempDir dir;
  testing::make_dirs(dir / "a");
  Collector collector;
  InotifyOptions options;
  options.poll = [](pollfd*, nfds_t, int) {
    errno = ENOMEM;
    return -1;
  };
  auto watcher = make(collector, options);
  ASSERT_NE(watcher, nullptr);
  (void)watcher->watch(dir / "a");  // answered, whichever comes first
  ASSERT_TRUE(collector.wait_until([](const std::vector<NotifyResult>& results) {
    return !results.empty() && std::holds_alternative<NotifyError>(results.back());
  }));
  auto late = watcher->watch(dir.path());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().os_code(), ESHUTDOWN);
  watcher->sync();
  // Asked of a thread that reads no more: dropped at once, never run.
  auto ran = std::make_shared<bool>(false);
  const std::weak_ptr<bool> held = ran;
  watcher->after_queued_events([ran = std::move(ran)] { *ran = true; });
  EXPECT_TRUE(held.expired());
}

// What the kernel queued before a call to after_queued_events has been handed to the handler
// when its function runs, even where the event thread's wait has not yet seen the descriptor
// ready: here it never does, as the wait looks at the wake-up descriptor alone.
TEST(InotifyWatcherTest, AfterQueuedEventsReadsTheDescriptorFirst) {
  testing::TempDir dir;
  const std::string root = dir / "w";
  testing::make_dirs(root);
  Collector collector;
  InotifyOptions options;
  options.poll = [](pollfd* fds, nfds_t, int timeout) {
    fds[0].revents = 0;
    return ::poll(fds + 1, 1, timeout);
  };
  auto watcher = make(collector, options);
  ASSERT_NE(watcher, nullptr);
  ASSERT_TRUE(watcher->watch(root).has_value());
  for (int round = 0; round < 3; ++round) {
    const std::string path = root + "/f" + std::to_string(round);
    testing::write_file(path, "x");
    std::latch done(1);
    bool seen = false;
    watcher->after_queued_events([&] {
      seen = !collector.events(0, collector.size()).empty() &&
             collector.events(0, collector.size()).back().second == path;
      done.count_down();
    });
    done.wait();
    EXPECT_TRUE(seen) << path;
  }
  const std::string last = root + "/last";
  testing::write_file(last, "x");
  watcher->sync();
  EXPECT_EQ(collector.events(0, collector.size()).back().second, last);
}

}  // namespace
}  // namespace vorlan::manager
