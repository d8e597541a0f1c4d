/*
 * Checks the directory listing against real files in a temporary directory: a listing too long for
 * one buffer must come back complete and without repeats, and a path that cannot be opened as a
 * directory must fail without a single visit.
 */
#include "src/base/dir_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace vorlan::base {
namespace {

// Far more names than one read of the stack buffer holds, of lengths from 1 to 252 bytes: each is
// seen once, "." and ".." never.
TEST(DirNamesTest, ListsEveryNameAcrossManyReads) {
  testing::TempDir dir;
  std::set<std::string> want;
  for (int i = 0; i < 600; ++i) {
    // The number in front keeps names distinct, as the padding repeats every 250 files: 249 gets
    // 249 x's (252 bytes in all), 250 gets none.
    std::string name = std::to_string(i) + std::string(static_cast<size_t>(i % 250), 'x');
    const int fd = ::open((dir / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
    want.insert(name);
  }
  ASSERT_EQ(::mkdir((dir / ".hidden").c_str(), 0755), 0);
  want.insert(".hidden");
  // A multiset keeps repeats, so a name visited twice fails the comparison.
  std::multiset<std::string> seen;
  EXPECT_TRUE(
      for_each_dir_name(dir.path().c_str(), [&](std::string_view name) { seen.emplace(name); }));
  EXPECT_EQ(seen, std::multiset<std::string>(want.begin(), want.end()));
}

TEST(DirNamesTest, MissingOrNotADirectoryIsFalse) {
  testing::TempDir dir;
  const int fd = ::open((dir / "file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  int calls = 0;
  EXPECT_FALSE(for_each_dir_name((dir / "missing").c_str(), [&](std::string_view) { ++calls; }));
  EXPECT_FALSE(for_each_dir_name((dir / "file").c_str(), [&](std::string_view) { ++calls; }));
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace vorlan::base
