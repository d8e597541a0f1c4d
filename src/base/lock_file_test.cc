#include "src/base/lock_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace vorlan::base {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(LockFileTest, CommitReplacesTheTargetAtOnce) {
  for (const LockFile::Sync sync : {LockFile::Sync::kNo, LockFile::Sync::kFile}) {
    SCOPED_TRACE(static_cast<int>(sync));
    testing::TempDir dir;
    const std::string target = dir / "ref";
    testing::write_file(target, "old\n");
    auto lock = LockFile::create(target);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ(lock->path(), target + ".lock");
    ASSERT_TRUE(lock->write("new\n"));
    EXPECT_EQ(testing::read_file(target), "old\n");  // nobody sees the new content yet
    ASSERT_TRUE(std::move(*lock).commit(sync));
    EXPECT_EQ(testing::read_file(target), "new\n");
    EXPECT_FALSE(exists(target + ".lock"));
  }
}

// Only one writer at a time; a writer that gives up (any early return) leaves no lock behind.
TEST(LockFileTest, ExcludesASecondWriterAndCleansUpWhenDropped) {
  testing::TempDir dir;
  const std::string target = dir / "ref";
  {
    auto first = LockFile::create(target);
    ASSERT_TRUE(first);
    auto second = LockFile::create(target);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), IoErrorKind::kAlreadyExists);
    ASSERT_TRUE(first->write("partial"));
    LockFile moved = std::move(*first);  // the moved-from one must not remove the file
    first = LockFile::create(dir / "other");
    EXPECT_TRUE(exists(target + ".lock"));
  }
  EXPECT_FALSE(exists(target + ".lock"));
  EXPECT_FALSE(exists(dir / "other.lock"));
  EXPECT_FALSE(exists(target));
}

TEST(LockFileTest, DoesNotFollowALinkInThePlaceOfTheLock) {
  testing::TempDir dir;
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "ref.lock").c_str()), 0);
  auto lock = LockFile::create(dir / "ref");
  ASSERT_FALSE(lock);
  EXPECT_FALSE(exists(dir / "elsewhere"));
}

// A failed rename (a directory in the target's place) leaves the target and no lock file.
TEST(LockFileTest, FailedCommitRemovesTheLock) {
  testing::TempDir dir;
  testing::make_dirs(dir / "ref/inside");
  auto lock = LockFile::create(dir / "ref");
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->write("x"));
  ASSERT_TRUE(lock->close());
  EXPECT_EQ(lock->fd(), -1);
  auto r = std::move(*lock).commit();
  ASSERT_FALSE(r);
  EXPECT_FALSE(exists(dir / "ref.lock"));
  EXPECT_TRUE(exists(dir / "ref/inside"));
}

}  // namespace
}  // namespace vorlan::base
