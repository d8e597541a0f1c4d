#include "src/base/file_lock.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/file.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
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

// What must never stand in for a lock file is refused at once with a clear error, whichever way
// the lock is taken: a named pipe without a reader (whose open for writing would wait for one), a
// directory, and symbolic links, which are not followed (their target is neither created nor
// locked).
TEST(FileLockTest, RefusesAnythingButARegularFileWithoutWaiting) {
  testing::TempDir dir;
  testing::write_file(dir / "target", "");
  const struct {
    const char* name;
    void (*make)(const std::string& path, const std::string& dir);
  } cases[] = {
      {"named pipe", [](const std::string& p, const std::string&) { ::mkfifo(p.c_str(), 0600); }},
      {"directory", [](const std::string& p, const std::string&) { testing::make_dirs(p); }},
      {"link to a regular file",
       [](const std::string& p, const std::string& d) {
         std::filesystem::create_symlink(d + "/target", p);
       }},
      {"dangling link",
       [](const std::string& p, const std::string& d) {
         std::filesystem::create_symlink(d + "/nothing", p);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const bool blocking : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (blocking ? ", acquire_blocking" : ", try_acquire"));
      const std::string path = dir / ("manager" + std::to_string(n++) + ".lock");
      c.make(path, dir.path());
      auto taken = std::async(std::launch::async, [&]() -> std::optional<Error> {
        if (blocking) {
          auto lock = FileLock::acquire_blocking(path);
          return lock ? std::nullopt : std::optional<Error>(lock.error());
        }
        auto lock = FileLock::try_acquire(path);
        return lock ? std::nullopt : std::optional<Error>(lock.error());
      });
      if (taken.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // Hung on the pipe: a reader of our own lets the open through, and the test fails.
        const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        taken.wait();
        ::close(reader);
        ADD_FAILURE() << "the open waited";
        continue;
      }
      const std::optional<Error> error = taken.get();
      ASSERT_TRUE(error.has_value());
      const IoError* io = error->get<IoError>();
      ASSERT_NE(io, nullptr) << error->message();
      EXPECT_EQ(io->message(), "lock file is not a regular file: " + path);
    }
  }
  EXPECT_EQ(testing::read_file(dir / "target"), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "nothing"));
}

// A child process that holds an exclusive flock on `path` (created when missing) until it is
// killed. Between fork and kill the child makes only system calls.
class ChildHolder {
 public:
  explicit ChildHolder(const std::string& path) {
    int ready[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      const char byte = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 1 : 0;
      (void)!::write(ready[1], &byte, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 1);
    ::close(ready[0]);
  }
  ~ChildHolder() { kill(); }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(std::exchange(pid_, 0), &status, 0);
  }

 private:
  pid_t pid_ = 0;
};

// The clean-up of what killed writers left removes a file only when no live process holds it
// under flock: held by a live process or by this one it stays; once its holder is killed, or
// when it never had one, it goes. Links and pipes (no writer makes them) go unopened, a link's
// target untouched; directories stay.
TEST(FileLockTest, RemoveUnlessHeldSparesWhatALiveProcessHolds) {
  testing::TempDir dir;
  testing::write_file(dir / "target", "kept");

  const std::string other = dir / "ref.lock";
  ChildHolder child(other);
  EXPECT_FALSE(remove_unless_held(other));
  EXPECT_TRUE(std::filesystem::exists(other));
  child.kill();
  EXPECT_TRUE(remove_unless_held(other));
  EXPECT_FALSE(std::filesystem::exists(other));

  const std::string ours = dir / ".tmpAbC123";
  const int fd = ::open(ours.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto held = hold_created_file(fd, ours);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  EXPECT_TRUE(*held);
  EXPECT_FALSE(remove_unless_held(ours));
  ::close(fd);
  EXPECT_TRUE(remove_unless_held(ours));

  const struct {
    const char* name;
    void (*make)(const std::string& path, const std::string& dir);
    bool removed;
  } cases[] = {
      {"never held", [](const std::string& p, const std::string&) { testing::write_file(p, "x"); },
       true},
      {"link",
       [](const std::string& p, const std::string& d) {
         std::filesystem::create_symlink(d + "/target", p);
       },
       true},
      {"named pipe", [](const std::string& p, const std::string&) { ::mkfifo(p.c_str(), 0600); },
       true},
      {"directory", [](const std::string& p, const std::string&) { testing::make_dirs(p); }, false},
      {"missing", [](const std::string&, const std::string&) {}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / ("x" + std::to_string(n++) + ".lock");
    c.make(path, dir.path());
    EXPECT_EQ(remove_unless_held(path), c.removed);
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(path)),
              !c.removed && std::string_view(c.name) != "missing");
  }
  EXPECT_EQ(testing::read_file(dir / "target"), "kept");
}

// A clean-up that took a freshly created file before its writer locked it has removed it: the
// writer learns that its path no longer names its file.
TEST(FileLockTest, HoldCreatedFileTellsAFileRemovedBeforeTheLock) {
  testing::TempDir dir;
  const std::string path = dir / "ref.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(remove_unless_held(path));  // before the writer's lock
  testing::write_file(path, "another writer's");
  auto held = hold_created_file(fd, path);
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(*held);
  ::close(fd);
  EXPECT_EQ(testing::read_file(path), "another writer's");
}

}  // namespace
}  // namespace vorlan::base
