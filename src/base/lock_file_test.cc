#include "src/base/lock_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "src/base/file_lock.h"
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

// A lock file in use is held from its creation to its rename: the clean-up of stale lock files
// leaves it, and it commits as usual.
TEST(LockFileTest, ALiveLockSurvivesTheCleanUp) {
  testing::TempDir dir;
  const std::string target = dir / "ref";
  auto lock = LockFile::create(target);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->write("new\n"));
  EXPECT_FALSE(remove_unless_held(lock->path()));
  ASSERT_TRUE(lock->close());
  EXPECT_FALSE(remove_unless_held(lock->path()));  // closed for writing, still held
  ASSERT_TRUE(std::move(*lock).commit());
  EXPECT_EQ(testing::read_file(target), "new\n");
}

// A lock file that is no longer the one the writer created (removed, or replaced by another
// writer's) is never renamed over the target nor removed; the failure says so.
TEST(LockFileTest, CommitRefusesALockFileThatWasReplaced) {
  const struct {
    const char* name;
    bool another;  // another writer's lock file took the place
  } cases[] = {{"removed", false}, {"replaced", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string target = dir / "ref";
    testing::write_file(target, "old\n");
    auto lock = LockFile::create(target);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(lock->write("ours\n"));
    ASSERT_EQ(::unlink(lock->path().c_str()), 0);
    if (c.another) testing::write_file(target + ".lock", "theirs\n");
    auto r = std::move(*lock).commit();
    ASSERT_FALSE(r);
    EXPECT_TRUE(LockFile::is_replaced(r.error()));
    EXPECT_EQ(r.error().message(), "lock file was replaced by another writer: " + target + ".lock");
    EXPECT_EQ(testing::read_file(target), "old\n");
    EXPECT_EQ(exists(target + ".lock"), c.another);
    if (c.another) {
      EXPECT_EQ(testing::read_file(target + ".lock"), "theirs\n");
    }
  }
  // Other failures are not taken for a replacement.
  EXPECT_FALSE(LockFile::is_replaced(IoError::from_errno(EEXIST)));
}

}  // namespace
}  // namespace vorlan::base
