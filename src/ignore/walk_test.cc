#include "src/ignore/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/bounded_run.h"
#include "tests/support/testing.h"

namespace vorlan::ignore {
namespace {

using testing::TempDir;
using testing::write_file;

struct Visited {
  std::mutex mu;
  std::vector<std::string> entries;  // "path depth" relative to the root, "d:" for directories
  std::vector<std::string> errors;
  std::vector<std::string> entry_errors;
};

WalkBuilder builder_for(const std::string& root, const std::string& home, size_t threads) {
  WalkBuilder b;
  b.paths = {root};
  b.ig_builder.env = UserEnv{.home = home};
  b.threads = threads;
  return b;
}

// Walks with a visitor that records everything and answers `answer(entry)`.
std::shared_ptr<Visited> walk(
    const WalkBuilder& b, std::shared_ptr<std::atomic<bool>> quit = nullptr,
    std::function<WalkState(const DirEntry&)> answer = [](const DirEntry&) {
      return WalkState::kContinue;
    }) {
  auto v = std::make_shared<Visited>();
  if (!quit) quit = std::make_shared<std::atomic<bool>>(false);
  std::string root = b.paths.empty() ? "" : b.paths[0];
  FnVisitorBuilder fb([v, root, answer] {
    return [v, root, answer](WalkResult r) {
      std::lock_guard lock(v->mu);
      if (!r) {
        v->errors.push_back(r.error().message());
        return WalkState::kContinue;
      }
      std::string rel = r->path().substr(std::min(r->path().size(), root.size()));
      v->entries.push_back((r->is_dir() ? "d:" : "") + (rel.empty() ? "." : rel.substr(1)) + " " +
                           std::to_string(r->depth()));
      if (r->error()) v->entry_errors.push_back(r->error()->message());
      return answer(*r);
    };
  });
  b.build_parallel().visit_with_abort(quit, fb);
  std::sort(v->entries.begin(), v->entries.end());
  return v;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(WalkTest, VisitsEverythingNotIgnoredOnceWithAnyThreadCount) {
  TempDir home, t;
  const std::string& r = t.path();
  write_file(r + "/.gitignore", "build/\n*.o\n!keep.o\n");
  write_file(r + "/a.c", "");
  write_file(r + "/a.o", "");
  write_file(r + "/keep.o", "");
  write_file(r + "/build/.gitignore", "!x\n");
  write_file(r + "/build/x", "");
  write_file(r + "/src/deep/er/f.c", "");
  write_file(r + "/src/deep/er/g.o", "");
  testing::make_dirs(r + "/empty");
  testing::make_dirs(r + "/target");
  write_file(r + "/target/t.c", "");
  ASSERT_EQ(::symlink((r + "/target").c_str(), (r + "/link").c_str()), 0);
  const std::vector<std::string> want = sorted({
      "d:. 0", ".gitignore 1", "a.c 1", "keep.o 1", "d:src 1", "d:src/deep 2", "d:src/deep/er 3",
      "src/deep/er/f.c 4", "d:empty 1", "d:target 1", "target/t.c 2",
      "link 1",  // a link to a directory is visited, not entered
  });
  for (size_t threads : {0, 1, 2, 8}) {
    SCOPED_TRACE(threads);
    auto v = walk(builder_for(r, home.path(), threads));
    EXPECT_EQ(v->entries, want);
    EXPECT_TRUE(v->errors.empty());
  }
  // A start path that is a link to a directory is walked as that directory.
  auto via_link = walk(builder_for(r + "/link", home.path(), 2));
  EXPECT_EQ(via_link->entries, sorted({"d:. 0", "t.c 1"}));
}

TEST(WalkTest, StartPaths) {
  TempDir home, t;
  write_file(t / "file", "");
  testing::make_dirs(t / "empty");
  const struct {
    std::string name;
    std::string path;
    std::vector<std::string> entries;
    size_t errors;
  } cases[] = {
      {"empty directory", t / "empty", {"d:. 0"}, 0},
      {"regular file", t / "file", {". 0"}, 0},
      {"missing", t / "missing", {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = walk(builder_for(c.path, home.path(), 4));
    EXPECT_EQ(v->entries, c.entries);
    EXPECT_EQ(v->errors.size(), c.errors);
  }
}

// Root may read any directory through two capabilities. Capabilities belong to a thread, and the
// threads it starts inherit them: dropped on the calling thread, they are dropped for the walk.
// False when they could not be dropped.
bool drop_read_override_on_this_thread() {
  if (::geteuid() != 0) return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

TEST(WalkTest, ErrorsReachTheVisitor) {
  TempDir home, t;
  write_file(t / "bad/.gitignore", "ok.txt\n[oops\n");
  write_file(t / "bad/ok.txt", "");
  write_file(t / "bad/other.txt", "");
  write_file(t / "locked/secret", "");
  ASSERT_EQ(::chmod((t / "locked").c_str(), 0), 0);
  std::shared_ptr<Visited> v;
  bool unreadable = false;
  std::thread([&] {
    unreadable = drop_read_override_on_this_thread();
    v = walk(builder_for(t.path(), home.path(), 2));
  }).join();
  ASSERT_EQ(::chmod((t / "locked").c_str(), 0755), 0);
  // The directory with a malformed line is visited with the error; its other lines apply.
  EXPECT_EQ(v->entry_errors, std::vector<std::string>{t / "bad/.gitignore" +
                                                      ": line 2: error parsing glob '[oops': " +
                                                      "unclosed character class; missing ']'"});
  EXPECT_TRUE(std::ranges::count(v->entries, "bad/other.txt 2"));
  EXPECT_FALSE(std::ranges::count(v->entries, "bad/ok.txt 2"));
  if (unreadable) {
    EXPECT_TRUE(std::ranges::count(v->entries, "d:locked 1"));
    EXPECT_FALSE(std::ranges::count(v->entries, "locked/secret 2"));
    ASSERT_EQ(v->errors.size(), 1u);
    EXPECT_EQ(v->errors[0], t / "locked" + ": Permission denied (os error 13)");
  }
}

// Rule files that are links or FIFOs are skipped without being read: the walk neither hangs nor
// reads outside the tree, and reports nothing for them.
TEST(WalkTest, HostileRuleFilesAreSkipped) {
  TempDir home, t;
  write_file(t / "outside/.gitignore", "*\n");
  write_file(t / "tree/zero/a", "");
  write_file(t / "tree/fifo/b", "");
  write_file(t / "tree/link/c", "");
  ASSERT_EQ(::symlink("/dev/zero", (t / "tree/zero/.gitignore").c_str()), 0);
  ASSERT_EQ(::mkfifo((t / "tree/fifo/.gitignore").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((t / "outside/.gitignore").c_str(), (t / "tree/link/.gitignore").c_str()), 0);
  auto v = walk(builder_for(t / "tree", home.path(), 2));
  EXPECT_EQ(v->entries,
            sorted({"d:. 0", "d:zero 1", "zero/.gitignore 2", "zero/a 2", "d:fifo 1",
                    "fifo/.gitignore 2", "fifo/b 2", "d:link 1", "link/.gitignore 2", "link/c 2"}));
  EXPECT_TRUE(v->errors.empty());
  EXPECT_TRUE(v->entry_errors.empty());
}

// A tree wide and deep enough to keep every thread busy.
void make_big_tree(const std::string& root) {
  for (int d = 0; d < 20; ++d) {
    for (int s = 0; s < 5; ++s) {
      for (int f = 0; f < 20; ++f) {
        write_file(
            root + "/d" + std::to_string(d) + "/s" + std::to_string(s) + "/f" + std::to_string(f),
            "");
      }
    }
  }
}

// A tree deeper than the number of directories the walker keeps open at once: each level has
// two subdirectories, and the walk descends into the one it takes first, so the other keeps its
// parent pending. Every directory must still be walked, whether opened relative to its held
// parent or by its whole path.
TEST(WalkTest, DeepTreesAreWalkedWhole) {
  TempDir home, t;
  constexpr int kLevels = 300;
  std::string dir = t.path();
  for (int level = 0; level < kLevels; ++level) {
    testing::make_dirs(dir + "/a");
    testing::make_dirs(dir + "/b");
    // The walker queues entries in listing order and takes the newest first.
    std::string last;
    DIR* d = ::opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') last = e->d_name;
    }
    ::closedir(d);
    dir += "/" + last;
  }
  write_file(dir + "/leaf", "");
  for (size_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    auto v = walk(builder_for(t.path(), home.path(), threads));
    EXPECT_EQ(v->entries.size(), 1u + 2 * kLevels + 1);
    EXPECT_TRUE(v->errors.empty());
  }
}

// A chain of directories named "d", each made relative to its parent: the deepest paths are far
// longer than any path the system takes whole. It lives in memory (/dev/shm) where it can: some
// disk file systems take milliseconds per level to remove it again.
class DirChain {
 public:
  DirChain(const std::string& fallback, int levels) : levels_(levels) {
    std::string shm = "/dev/shm/vorlan-chain-XXXXXX";
    root_ = ::mkdtemp(shm.data()) != nullptr ? shm : fallback;
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < levels && fd >= 0; ++i) {
      const int child = ::mkdirat(fd, "d", 0755) == 0
                            ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                            : -1;
      ::close(fd);
      fd = child;
    }
    ok_ = fd >= 0;
    if (fd >= 0) ::close(fd);
  }
  // Climbs back up through "..", removing one level at a time.
  ~DirChain() {
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int depth = 0;
    for (; depth < levels_ && fd >= 0; ++depth) {
      const int child = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (child < 0) break;
      ::close(fd);
      fd = child;
    }
    for (; depth > 0 && fd >= 0; --depth) {
      const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = parent;
      if (fd >= 0) ::unlinkat(fd, "d", AT_REMOVEDIR);
    }
    if (fd >= 0) ::close(fd);
    if (root_.starts_with("/dev/shm/")) ::rmdir(root_.c_str());
  }
  DirChain(const DirChain&) = delete;
  DirChain& operator=(const DirChain&) = delete;

  const std::string& root() const { return root_; }
  bool ok() const { return ok_; }

 private:
  int levels_;
  std::string root_;
  bool ok_ = false;
};

// A tree 30,000 levels deep is walked whole, at once and in memory that grows with the depth,
// not with its square: no level keeps its whole path.
TEST(WalkTest, VeryDeepChainsCostMemoryLinearInDepth) {
  TempDir home, t;
  constexpr int kLevels = 30000;
  const DirChain chain(t.path(), kLevels);
  ASSERT_TRUE(chain.ok());
  for (size_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    const testing::BoundedRun run = testing::run_bounded([&] {
      std::atomic<size_t> entries{0}, errors{0};
      FnVisitorBuilder fb([&] {
        return [&](WalkResult r) {
          ++(r ? entries : errors);
          return WalkState::kContinue;
        };
      });
      builder_for(chain.root(), home.path(), threads)
          .build_parallel()
          .visit_with_abort(std::make_shared<std::atomic<bool>>(false), fb);
      return fmt::format("{} entries, {} errors", entries.load(), errors.load());
    });
    ASSERT_TRUE(run.ended) << run.outcome;
    EXPECT_EQ(run.outcome, fmt::format("{} entries, 0 errors", kLevels + 1));
    EXPECT_LT(run.peak_growth, uint64_t{64} << 20);
  }
}

TEST(WalkTest, SkipLeavesADirectoryOut) {
  TempDir home, t;
  make_big_tree(t.path());
  auto v = walk(builder_for(t.path(), home.path(), 4), nullptr, [](const DirEntry& e) {
    return e.path().ends_with("/d3") || e.path().ends_with("/f0") ? WalkState::kSkip
                                                                  : WalkState::kContinue;
  });
  // 1 root + 20 dirs + 100 subdirs + 2000 files, less what lies below d3 (5 + 100).
  EXPECT_EQ(v->entries.size(), 1u + 20 + 100 + 2000 - 105);
  EXPECT_FALSE(std::ranges::count(v->entries, "d:d3/s0 2"));
  EXPECT_TRUE(std::ranges::count(v->entries, "d0/s0/f0 3"));
}

// A visitor that drops files by name sees neither them nor their matching; directories are never
// offered to it, and each listed directory is announced first with its path and depth.
TEST(WalkTest, VisitorDropsFilesBeforeTheyAreMatched) {
  TempDir home, t;
  for (const char* f : {"keep.txt", "drop.txt", "sub/keep.txt", "sub/drop.txt", "drop/x.txt"}) {
    write_file(t / f, "");
  }
  write_file(t / ".gitignore", "keep.txt\n");  // a dropped file is not even matched
  struct Dropping : ParallelVisitor {
    Dropping(std::mutex& mu, std::vector<std::string>& log) : mu_(mu), log_(log) {}
    void enter_listing(std::string_view dir, size_t depth) override {
      std::lock_guard lock(mu_);
      log_.push_back(fmt::format("enter {} {}", dir, depth));
    }
    bool drops_file(std::string_view name) override {
      std::lock_guard lock(mu_);
      log_.push_back(fmt::format("ask {}", name));
      return name == "drop.txt";
    }
    WalkState visit(WalkResult r) override {
      std::lock_guard lock(mu_);
      if (r) log_.push_back(fmt::format("visit {}", r->path()));
      return WalkState::kContinue;
    }
    std::mutex& mu_;
    std::vector<std::string>& log_;
  };
  std::mutex mu;
  std::vector<std::string> log;
  struct Builder : ParallelVisitorBuilder {
    Builder(std::mutex& m, std::vector<std::string>& l) : mu(m), log(l) {}
    std::unique_ptr<ParallelVisitor> build() override {
      return std::make_unique<Dropping>(mu, log);
    }
    std::mutex& mu;
    std::vector<std::string>& log;
  } builder(mu, log);
  builder_for(t.path(), home.path(), 2)
      .build_parallel()
      .visit_with_abort(std::make_shared<std::atomic<bool>>(false), builder);
  const std::string r = t.path();
  EXPECT_EQ(sorted(log), sorted({
                             "enter " + r + " 0",
                             "enter " + r + "/sub 1",
                             "enter " + r + "/drop 1",
                             "ask keep.txt",
                             "ask drop.txt",
                             "ask .gitignore",
                             "ask keep.txt",
                             "ask drop.txt",
                             "ask x.txt",
                             "visit " + r,
                             "visit " + r + "/sub",
                             "visit " + r + "/drop",
                             "visit " + r + "/.gitignore",
                             "visit " + r + "/drop/x.txt",
                         }));
}

// The files of one directory are queued like its subdirectories, so that idle threads share their
// visits: the visit of one file waits until another thread has visited the other (run in a child,
// so that a walk that leaves the second file to the waiting thread fails at the deadline).
TEST(WalkTest, FilesOfOneDirectoryAreSharedAmongThreads) {
  TempDir home, t;
  write_file(t / "a", "");
  write_file(t / "b", "");
  const testing::BoundedRun run = testing::run_bounded([&] {
    std::mutex mu;
    std::map<std::string, std::thread::id> by;
    std::promise<void> second_seen;
    FnVisitorBuilder fb([&] {
      return [&](WalkResult r) {
        if (!r || r->is_dir()) return WalkState::kContinue;
        size_t seen;
        {
          std::lock_guard lock(mu);
          by[r->path()] = std::this_thread::get_id();
          seen = by.size();
        }
        if (seen == 1) {
          second_seen.get_future().wait();
        } else {
          second_seen.set_value();
        }
        return WalkState::kContinue;
      };
    });
    builder_for(t.path(), home.path(), 2)
        .build_parallel()
        .visit_with_abort(std::make_shared<std::atomic<bool>>(false), fb);
    return fmt::format("{} files, {} threads", by.size(),
                       by.size() == 2 && by.begin()->second != by.rbegin()->second ? 2 : 1);
  });
  ASSERT_TRUE(run.ended) << "the second file was left to the thread waiting in the first";
  EXPECT_EQ(run.outcome, "2 files, 2 threads");
}

TEST(WalkTest, QuitStopsEveryThread) {
  TempDir home, t;
  make_big_tree(t.path());
  constexpr size_t kThreads = 8, kQuitAt = 50, kTreeEntries = 1 + 20 + 100 + 2000;
  std::atomic<size_t> visits{0};
  auto quit = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu;
  std::map<std::thread::id, size_t> late;  // visits begun with the flag already set, per thread
  auto v = walk(builder_for(t.path(), home.path(), kThreads), quit, [&](const DirEntry&) {
    if (quit->load()) {
      std::lock_guard lock(mu);
      ++late[std::this_thread::get_id()];
    }
    return ++visits == kQuitAt ? WalkState::kQuit : WalkState::kContinue;
  });
  EXPECT_TRUE(quit->load());
  EXPECT_LT(v->entries.size(), kTreeEntries);
  // Once the flag is set, each thread finishes at most the one item it holds (one visit): however
  // late the thread that answered Quit gets to set the flag, no thread goes on visiting after it.
  EXPECT_LE(late.size(), kThreads - 1);
  for (const auto& [id, n] : late) EXPECT_LE(n, 1u);
}

// The caller's flag, set from another thread while one walking thread is held in its visitor and
// the others have nothing left to do, ends the walk: the held thread stops after its item and
// wakes the idle ones (run in a child, so that a thread left asleep fails at the deadline).
TEST(WalkTest, QuitFromOutsideWakesIdleThreads) {
  TempDir home, t;
  write_file(t / "held", "x");
  const testing::BoundedRun run = testing::run_bounded([&] {
    auto quit = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> entered, released;
    std::thread setter([&] {
      entered.get_future().wait();
      quit->store(true);
      released.set_value();
    });
    auto v = walk(builder_for(t.path(), home.path(), 4), quit, [&](const DirEntry& e) {
      if (e.path().ends_with("/held")) {
        entered.set_value();
        released.get_future().wait();
      }
      return WalkState::kContinue;
    });
    setter.join();
    return fmt::format("{} {}", quit->load(), v->entries.size());
  });
  ASSERT_TRUE(run.ended) << "the walk did not end";
  EXPECT_EQ(run.outcome, "true 2");
}

TEST(WalkTest, PresetQuitVisitsNothing) {
  TempDir home, t;
  make_big_tree(t.path());
  auto quit = std::make_shared<std::atomic<bool>>(true);
  auto v = walk(builder_for(t.path(), home.path(), 4), quit);
  EXPECT_TRUE(v->entries.empty());
  // Start-path errors are still reported.
  WalkBuilder b = builder_for(t / "missing", home.path(), 4);
  EXPECT_EQ(walk(b, quit)->errors.size(), 1u);
}

// A visitor's fault reaches the caller only after every walking thread (and visitor) has ended.
TEST(WalkTest, VisitorFaultReachesTheCallerAfterAllThreadsEnd) {
  TempDir home, t;
  make_big_tree(t.path());
  struct Counting : ParallelVisitor {
    explicit Counting(std::atomic<int>& live) : live_(live) { ++live_; }
    ~Counting() override { --live_; }
    WalkState visit(WalkResult r) override {
      if (r && r->path().ends_with("/d7/s2/f9")) throw std::runtime_error("visitor broke");
      return WalkState::kContinue;
    }
    std::atomic<int>& live_;
  };
  struct Builder : ParallelVisitorBuilder {
    std::atomic<int> live{0};
    std::unique_ptr<ParallelVisitor> build() override { return std::make_unique<Counting>(live); }
  } builder;
  auto quit = std::make_shared<std::atomic<bool>>(false);
  try {
    builder_for(t.path(), home.path(), 8).build_parallel().visit_with_abort(quit, builder);
    ADD_FAILURE() << "the fault was not rethrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "visitor broke");
  }
  EXPECT_EQ(builder.live.load(), 0);
}

// The thread count follows the cores the process may run on (its affinity mask), not the
// machine's, and never exceeds 8.
TEST(WalkTest, DefaultThreadsFollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  }
  EXPECT_EQ(default_walk_threads(), std::min<size_t>(cpus.size(), 8));
  // The mask is per thread: narrow it on a helper thread only.
  for (size_t n : {size_t{1}, size_t{2}}) {
    if (cpus.size() < n) continue;
    SCOPED_TRACE(n);
    size_t seen = 0;
    std::thread([&] {
      cpu_set_t few;
      CPU_ZERO(&few);
      for (size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &few);
      if (::sched_setaffinity(0, sizeof few, &few) == 0) seen = default_walk_threads();
    }).join();
    EXPECT_EQ(seen, n);
  }
}

}  // namespace
}  // namespace vorlan::ignore
