#include "src/base/file_lock.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

extern char** environ;

namespace vorlan::base {
namespace {

bool held_elsewhere(const std::string& path) {
  auto r = FileLock::try_acquire(path);
  return r.has_value() && !r->has_value();
}

// Runs `flock <path> cat` with a pipe as standard input: the other process holds the lock
// until release() closes the pipe and cat ends. It waits for the lock rather than giving up
// (-n), because wait_held() takes the lock for an instant each time it polls.
class OtherHolder {
 public:
  explicit OtherHolder(const std::string& path) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    std::string p = path;
    char* argv[] = {const_cast<char*>("flock"), p.data(), const_cast<char*>("cat"), nullptr};
    EXPECT_EQ(::posix_spawnp(&pid_, "flock", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    write_end_ = fds[1];
  }
  ~OtherHolder() { release(); }

  // Waits (bounded) until the other process holds the lock.
  bool wait_held(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (held_elsewhere(path)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polling interval only
    }
    return false;
  }

  void release() {
    if (write_end_ >= 0) ::close(std::exchange(write_end_, -1));
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(std::exchange(pid_, 0), &status, 0);
    }
  }

 private:
  pid_t pid_ = 0;
  int write_end_ = -1;
};

// Two locks on one path exclude each other even in one thread; the file stays, empty.
TEST(FileLockTest, ExcludesWithinOneProcess) {
  testing::TempDir dir;
  const std::string path = dir / "init.lock";
  auto first = FileLock::try_acquire(path);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->path(), path);
  EXPECT_TRUE(held_elsewhere(path));

  FileLock moved = std::move(**first);  // the lock moves with the object
  first->reset();
  EXPECT_TRUE(held_elsewhere(path));
  { FileLock gone = std::move(moved); }

  auto third = FileLock::try_acquire(path);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->has_value());
  third->reset();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

// Shared holders admit each other and exclude an exclusive one; an exclusive holder excludes
// both kinds. Every row starts from a fresh lock file held as `held`.
TEST(FileLockTest, SharedModeAdmitsSharedHoldersOnly) {
  const struct {
    const char* name;
    LockMode held;
    LockMode wanted;
    bool taken;
  } cases[] = {
      {"shared beside shared", LockMode::kShared, LockMode::kShared, true},
      {"exclusive beside shared", LockMode::kShared, LockMode::kExclusive, false},
      {"shared beside exclusive", LockMode::kExclusive, LockMode::kShared, false},
      {"exclusive beside exclusive", LockMode::kExclusive, LockMode::kExclusive, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir / "manager.lock";
    auto held = FileLock::try_acquire(path, c.held);
    ASSERT_TRUE(held.has_value());
    ASSERT_TRUE(held->has_value());
    auto wanted = FileLock::try_acquire(path, c.wanted);
    ASSERT_TRUE(wanted.has_value());
    EXPECT_EQ(wanted->has_value(), c.taken);
    // Once every holder is gone, an exclusive lock is free again.
    held->reset();
    wanted->reset();
    auto after = FileLock::try_acquire(path);
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->has_value());
  }
}

// A shared lock waits for another process's exclusive one to end.
TEST(FileLockTest, SharedWaitsForAnotherProcessExclusive) {
  testing::TempDir dir;
  const std::string path = dir / "manager.lock";
  testing::write_file(path, "");
  OtherHolder other(path);
  ASSERT_TRUE(other.wait_held(path));
  auto tried = FileLock::try_acquire(path, LockMode::kShared);
  ASSERT_TRUE(tried.has_value());
  EXPECT_FALSE(tried->has_value());
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    auto lock = FileLock::acquire_blocking(path, LockMode::kShared);
    EXPECT_TRUE(lock.has_value());
    acquired = true;
  });
  EXPECT_FALSE(acquired.load());
  other.release();
  waiter.join();
  EXPECT_TRUE(acquired.load());
}

// Another process's lock: try_acquire gives none, acquire_blocking waits for its release.
TEST(FileLockTest, WaitsForAnotherProcess) {
  testing::TempDir dir;
  const std::string path = dir / "baseline.lock";
  testing::write_file(path, "");  // flock(1) would create it too; be explicit
  OtherHolder other(path);
  ASSERT_TRUE(other.wait_held(path));
  EXPECT_TRUE(held_elsewhere(path));

  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    auto lock = FileLock::acquire_blocking(path);
    EXPECT_TRUE(lock.has_value());
    acquired = true;
  });
  // The other process still holds the lock, so the waiter cannot have it yet.
  EXPECT_FALSE(acquired.load());
  other.release();
  waiter.join();
  EXPECT_TRUE(acquired.load());
}

// Lock constructors create no directories; open failures are Error::Io.
TEST(FileLockTest, MissingDirectoryIsIoError) {
  testing::TempDir dir;
  const std::string path = dir / "no/such/maintenance.lock";
  const Result<std::optional<FileLock>> tried = FileLock::try_acquire(path);
  const Result<FileLock> blocked = FileLock::acquire_blocking(path);
  const struct {
    const char* name;
    const Error* error;
  } cases[] = {
      {"try_acquire", tried.has_value() ? nullptr : &tried.error()},
      {"acquire_blocking", blocked.has_value() ? nullptr : &blocked.error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.error, nullptr);
    const IoError* io = c.error->get<IoError>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->kind(), IoErrorKind::kNotFound);
  }
  EXPECT_NE(::access((dir / "no").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace vorlan::base
