/*
 * Holds both conversions to expected values from two sources: the index of a real Git repository
 * and a table of hand-made records. The repository covers ordinary, empty and linked files; the
 * table reaches sizes, inodes and times that are awkward to create on disk. Each expected value is
 * compared with both results, so stat and statx must also agree with each other.
 */
#include "src/base/stat_data.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace vorlan::base {
namespace {

// The stat fields git itself records, parsed from `git ls-files --debug`.
std::map<std::string, StatData> git_stat_data(const std::string& repo) {
  std::map<std::string, StatData> out;
  std::istringstream in(testing::git(repo, {"ls-files", "--debug"}).out);
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // Detail lines are indented, so any other first character marks a path, which owns the lines
    // up to the next path. The test's file names must therefore not begin with a space.
    if (line[0] != ' ') {
      name = line;
      continue;
    }
    StatData& s = out[name];
    unsigned long long a = 0, b = 0;
    // The count of converted numbers identifies the line, since a different label stops the scan
    // before its first number. "  ctime: 12:5" gives 2, with a = 12 and b = 5.
    if (std::sscanf(line.c_str(), " ctime: %llu:%llu", &a, &b) == 2) {
      s.ctime_secs = a, s.ctime_nsecs = b;
    } else if (std::sscanf(line.c_str(), " mtime: %llu:%llu", &a, &b) == 2) {
      s.mtime_secs = a, s.mtime_nsecs = b;
    } else if (std::sscanf(line.c_str(), " dev: %llu ino: %llu", &a, &b) == 2) {
      s.dev = a, s.ino = b;
    } else if (std::sscanf(line.c_str(), " uid: %llu gid: %llu", &a, &b) == 2) {
      s.uid = a, s.gid = b;
    } else if (std::sscanf(line.c_str(), " size: %llu", &a) == 1) {
      s.size = a;
    }
  }
  return out;
}

// For real files the conversion must agree with what git writes into its index.
TEST(StatDataTest, MatchesGitIndex) {
  testing::TempDir dir;
  testing::git(dir.path(), {"init", "-q", "."});
  testing::write_file(dir / "file.txt", "hello\n");
  testing::write_file(dir / "empty", "");
  testing::write_file(dir / "sub/deep.bin", std::string(70 * 1024, 'x'));
  // The link's own size is 8, the length of its target's name, while file.txt holds 6 bytes;
  // following the link would show as a mismatch.
  ASSERT_EQ(::symlink("file.txt", (dir / "link").c_str()), 0);
  testing::git(dir.path(), {"add", "."});
  const auto want = git_stat_data(dir.path());
  // Three files and the link; the directory has no entry. Without this check an empty parse would
  // skip the loop and pass.
  ASSERT_EQ(want.size(), 4u);
  for (const auto& [name, git_stat] : want) {
    SCOPED_TRACE(name);
    const std::string path = dir / name;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(StatData::from_stat(st), git_stat);
    struct statx stx {};
    ASSERT_EQ(::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx), 0);
    EXPECT_EQ(StatData::from_statx(stx), git_stat);
  }
}

// Truncation to 32 bits and the pre-epoch rule, on hand-made status records.
TEST(StatDataTest, TruncatesAndZeroesPreEpochTimes) {
  // Inputs list size before the ids, whereas want follows StatData and ends with size. Truncation
  // is modulo 2^32: a size of 2^32 + 10 gives 10. A time of -1 s and 500,000,000 ns gives 0 and 0,
  // while the record's other time is kept.
  const struct {
    const char* name;
    int64_t mtime_sec, mtime_nsec, ctime_sec, ctime_nsec;
    uint64_t dev_major, dev_minor, ino, size;
    uint32_t uid, gid;
    StatData want;
  } cases[] = {
      {"ordinary",
       12,
       999'000'000,
       1'700'000'000,
       5,
       8,
       1,
       42,
       10,
       1000,
       100,
       {12, 999'000'000, 1'700'000'000, 5, static_cast<uint32_t>(makedev(8, 1)), 42, 1000, 100,
        10}},
      {"size of 4 GiB plus 10",
       1,
       0,
       1,
       0,
       0,
       0,
       1,
       (uint64_t{1} << 32) + 10,
       0,
       0,
       {1, 0, 1, 0, 0, 1, 0, 0, 10}},
      {"seconds past 2106 keep their low bits",
       (int64_t{1} << 32) + 7,
       3,
       4'294'967'295,
       1,
       0,
       0,
       (uint64_t{1} << 32) | 9,
       0,
       0,
       0,
       {7, 3, 4'294'967'295, 1, 0, 9, 0, 0, 0}},
      {"modification before 1970",
       -1,
       500'000'000,
       100,
       2,
       0,
       0,
       1,
       0,
       0,
       0,
       {0, 0, 100, 2, 0, 1, 0, 0, 0}},
      {"status change before 1970",
       100,
       2,
       -86400,
       7,
       0,
       0,
       1,
       0,
       0,
       0,
       {100, 2, 0, 0, 0, 1, 0, 0, 0}},
      {"epoch itself", 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, {0, 1, 0, 0, 0, 1, 0, 0, 0}},
      {"large ids and device",
       1,
       0,
       1,
       0,
       0xFFF,
       0xFFFFF,
       1,
       0,
       4'000'000'000u,
       65534,
       {1, 0, 1, 0, static_cast<uint32_t>(makedev(0xFFF, 0xFFFFF)), 1, 4'000'000'000u, 65534, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st {};
    st.st_mtim = {c.mtime_sec, c.mtime_nsec};
    st.st_ctim = {c.ctime_sec, c.ctime_nsec};
    // Major 0xFFF with minor 0xFFFFF packs to 0xFFFFFFFF, filling all 32 bits, so a bit lost in
    // rebuilding the device from statx would show.
    st.st_dev = makedev(c.dev_major, c.dev_minor);
    st.st_ino = c.ino;
    st.st_size = static_cast<off_t>(c.size);
    st.st_uid = c.uid;
    st.st_gid = c.gid;
    EXPECT_EQ(StatData::from_stat(st), c.want);

    struct statx stx {};
    stx.stx_mtime = {c.mtime_sec, static_cast<uint32_t>(c.mtime_nsec), 0};
    stx.stx_ctime = {c.ctime_sec, static_cast<uint32_t>(c.ctime_nsec), 0};
    stx.stx_dev_major = static_cast<uint32_t>(c.dev_major);
    stx.stx_dev_minor = static_cast<uint32_t>(c.dev_minor);
    stx.stx_ino = c.ino;
    stx.stx_size = c.size;
    stx.stx_uid = c.uid;
    stx.stx_gid = c.gid;
    EXPECT_EQ(StatData::from_statx(stx), c.want);
  }
}

}  // namespace
}  // namespace vorlan::base
