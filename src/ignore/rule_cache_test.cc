#include "src/ignore/rule_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/thread.h"
#include "tests/support/testing.h"

namespace vorlan::ignore {
namespace {

using testing::TempDir;
using testing::write_file;

constexpr int64_t kSecond = 1'000'000'000;

int64_t real_now() {
  struct timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  return int64_t{t.tv_sec} * kSecond + t.tv_nsec;
}

// A clock an hour ahead: every file written by the test is old enough to be kept.
RuleCache::Clock late_clock() {
  return [] { return real_now() + 3600 * kSecond; };
}

void set_mtime(const std::string& path, int64_t secs) {
  const struct timespec times[2] = {{.tv_sec = secs, .tv_nsec = 0}, {.tv_sec = secs, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The lines of a compiled set with the files they came from, and the error text: what a caller
// can tell apart.
struct Seen {
  std::vector<std::string> lines;
  std::string error;
  friend bool operator==(const Seen&, const Seen&) = default;
  friend void PrintTo(const Seen& s, std::ostream* os) {
    for (const std::string& l : s.lines) *os << l << "; ";
    *os << "error: " << s.error;
  }
};

Seen seen(const std::pair<Gitignore, std::optional<IgnoreError>>& r) {
  Seen s;
  for (const Glob& g : r.first.globs()) s.lines.push_back(g.from.value_or("-") + ":" + g.line);
  if (r.second) s.error = r.second->message();
  return s;
}

Seen via_cache(RuleCache& cache, const std::string& dir) {
  return seen(cache.compile(dir, dir, {".gitignore"}, false));
}

// What the same directory gives without any cache: the behaviour to keep.
Seen uncached(const std::string& dir) {
  return seen(create_gitignore(dir, dir, {".gitignore"}, false));
}

// After each change of a rule file, the next use gives exactly what reading it afresh gives
// (lines, origin and errors); unchanged regular files come from the table, everything else is
// read on every use as it is without a cache.
TEST(RuleCacheTest, EveryChangeIsSeenByTheNextUse) {
  TempDir t;
  const std::string dir = t.path();
  const std::string file = dir + "/.gitignore";
  const struct {
    std::string name;
    std::function<void()> change;
    bool kept;  // a second use comes from the table
  } cases[] = {
      {"first version", [&] { write_file(file, "a.txt\n"); }, true},
      {"same size, other time",
       [&] {
         write_file(file, "b.txt\n");
         set_mtime(file, 1'000'000'000);
       },
       true},
      {"same size and time, replaced by a rename",
       [&] {
         write_file(dir + "/new", "c.txt\n");
         set_mtime(dir + "/new", 1'000'000'000);
         ASSERT_EQ(std::rename((dir + "/new").c_str(), file.c_str()), 0);
       },
       true},
      {"longer", [&] { write_file(file, "c.txt\n!d.txt\n"); }, true},
      {"bad lines", [&] { write_file(file, "ok\n\xff\xfe\nbad[\n" + std::string("x{a,b\n")); },
       true},
      {"only comments", [&] { write_file(file, "# nothing\n"); }, false},
      {"removed", [&] { ASSERT_EQ(::unlink(file.c_str()), 0); }, false},
      {"link to a rule file",
       [&] {
         write_file(dir + "/target", "e.txt\n");
         ASSERT_EQ(::symlink("target", file.c_str()), 0);
       },
       false},
      {"dangling link", [&] { ASSERT_EQ(::unlink((dir + "/target").c_str()), 0); }, false},
      {"directory",
       [&] {
         ASSERT_EQ(::unlink(file.c_str()), 0);
         ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);
       },
       false},
      {"larger than a rule file may be",
       [&] {
         ASSERT_EQ(::rmdir(file.c_str()), 0);
         write_file(file, "f.txt\n");
         ASSERT_EQ(::truncate(file.c_str(), kMaxRuleFileBytes + 1), 0);
       },
       false},
      {"written back", [&] { write_file(file, "g.txt\n"); }, true},
  };
  RuleCache cache(RuleCache::Limits{}, late_clock());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const Seen want = uncached(dir);
    EXPECT_EQ(via_cache(cache, dir), want);
    const uint64_t reads = cache.reads();
    EXPECT_EQ(via_cache(cache, dir), want);
    struct stat st;
    const bool file_there = ::lstat(file.c_str(), &st) == 0;
    EXPECT_EQ(cache.reads() - reads, c.kept || !file_there ? 0u : 1u);
  }
}

// A file changed less than the racy window before it was read is read again on every use: an
// edit in the same clock tick that keeps its size and times is still seen. Once it is old
// enough, it is kept.
TEST(RuleCacheTest, RacyFileIsReadAgainUntilItIsOld) {
  TempDir t;
  const std::string dir = t.path();
  const std::string file = dir + "/.gitignore";
  std::atomic<int64_t> ahead{0};
  RuleCache cache(RuleCache::Limits{}, [&] { return real_now() + ahead.load(); });

  write_file(file, "a.txt\n");
  struct stat before;
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  EXPECT_EQ(via_cache(cache, dir).lines, std::vector<std::string>{file + ":a.txt"});
  // Same size, and the modification time put back to the nanosecond.
  write_file(file, "b.txt\n");
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(via_cache(cache, dir).lines, std::vector<std::string>{file + ":b.txt"});
  EXPECT_EQ(cache.reads(), 2u);
  EXPECT_EQ(cache.size(), 0u);

  ahead = RuleCache::kRacyWindowNanos + kSecond;
  via_cache(cache, dir);
  EXPECT_EQ(via_cache(cache, dir).lines, std::vector<std::string>{file + ":b.txt"});
  EXPECT_EQ(cache.reads(), 3u);
  EXPECT_EQ(cache.size(), 1u);

  // A modification time in the future is racy too.
  write_file(file, "c.txt\n");
  set_mtime(file, (real_now() + 3 * ahead.load()) / kSecond);
  via_cache(cache, dir);
  EXPECT_EQ(via_cache(cache, dir).lines, std::vector<std::string>{file + ":c.txt"});
  EXPECT_EQ(cache.reads(), 5u);
}

// The table never holds more than its bounds; what it drops is read again, never answered wrong.
TEST(RuleCacheTest, KeepsWithinItsBounds) {
  TempDir t;
  std::vector<std::string> dirs;
  for (int i = 0; i < 5; ++i) {
    dirs.push_back(t / ("d" + std::to_string(i)));
    write_file(dirs.back() + "/.gitignore", "file" + std::to_string(i) + "\n");
  }
  RuleCache few(RuleCache::Limits{.max_entries = 2}, late_clock());
  for (int round = 0; round < 2; ++round) {
    for (const std::string& d : dirs) {
      EXPECT_EQ(via_cache(few, d), uncached(d));
      EXPECT_LE(few.size(), 2u);
    }
  }

  // 6 bytes per file: two fit in 15, the third drops one of them.
  RuleCache small(RuleCache::Limits{.max_bytes = 15}, late_clock());
  for (const std::string& d : dirs) EXPECT_EQ(via_cache(small, d), uncached(d));
  EXPECT_EQ(small.size(), 2u);
  write_file(dirs[0] + "/.gitignore", std::string(16, 'x') + "\n");
  via_cache(small, dirs[0]);
  EXPECT_EQ(via_cache(small, dirs[0]), uncached(dirs[0]));
  EXPECT_EQ(small.reads(), 7u);  // the file over the bound is read on every use
}

// Walking threads share one cache: many threads using and replacing entries at once (the bound
// forces evictions) each get the rules of the directory they asked about.
TEST(RuleCacheTest, ThreadsShareOneCache) {
  TempDir t;
  std::vector<std::string> dirs;
  for (int i = 0; i < 12; ++i) {
    dirs.push_back(t / ("d" + std::to_string(i)));
    write_file(dirs.back() + "/.gitignore", "*.o\nrule" + std::to_string(i) + "\n");
  }
  std::vector<Seen> want;
  for (const std::string& d : dirs) want.push_back(uncached(d));
  RuleCache cache(RuleCache::Limits{.max_entries = 5}, late_clock());
  std::atomic<int> wrong{0};
  {
    base::ScopedThreads threads;
    for (int w = 0; w < 6; ++w) {
      threads.spawn("rule-cache-" + std::to_string(w), [&, w] {
        for (int i = 0; i < 300; ++i) {
          const size_t d = static_cast<size_t>(i * (w + 1)) % dirs.size();
          if (via_cache(cache, dirs[d]) != want[d]) wrong.fetch_add(1);
        }
      });
    }
    threads.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.size(), 5u);
}

}  // namespace
}  // namespace vorlan::ignore
