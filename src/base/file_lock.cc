#include "src/base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "src/base/unique_fd.h"

namespace vorlan::base {
namespace {

IoError not_regular(const std::string& path, bool directory) {
  return IoError::custom(directory ? IoErrorKind::kIsADirectory : IoErrorKind::kInvalidInput,
                         "lock file is not a regular file: " + path);
}

// Opens (creating it when missing) the lock file for writing. O_NONBLOCK keeps a named pipe
// without a reader from holding the open up; it changes nothing for a regular file, and flock
// has its own flag for waiting.
Result<int, IoError> open_lock_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (!fd) {
    const int error = errno;
    // A link (ELOOP), a directory (EISDIR), a pipe without a reader (ENXIO) or a device: say
    // what is there rather than what the open call made of it.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return Err(not_regular(path, S_ISDIR(st.st_mode)));
    }
    return Err(IoError::from_errno(error));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Err(IoError::last());
  if (!S_ISREG(st.st_mode)) return Err(not_regular(path, S_ISDIR(st.st_mode)));
  return fd.release();
}

// flock with EINTR retried; returns 0 or the errno of the failure.
int lock(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int operation(LockMode mode) { return mode == LockMode::kShared ? LOCK_SH : LOCK_EX; }

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Result<std::optional<FileLock>> FileLock::try_acquire(const std::string& path, LockMode mode) {
  const int fd = VORLAN_TRY(open_lock_file(path));
  const int error = lock(fd, operation(mode) | LOCK_NB);
  if (error == 0) return std::optional<FileLock>(FileLock(path, fd));
  ::close(fd);
  if (error == EWOULDBLOCK) return std::optional<FileLock>();
  return Err(IoError::from_errno(error));
}

Result<FileLock> FileLock::acquire_blocking(const std::string& path, LockMode mode) {
  const int fd = VORLAN_TRY(open_lock_file(path));
  const int error = lock(fd, operation(mode));
  if (error == 0) return FileLock(path, fd);
  ::close(fd);
  return Err(IoError::from_errno(error));
}

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<bool, IoError> hold_created_file(int fd, const std::string& path) {
  // Only a clean-up can hold the lock of a file this early, and only while it removes the file.
  if (const int error = lock(fd, LOCK_EX); error != 0) return Err(IoError::from_errno(error));
  struct stat held;
  if (::fstat(fd, &held) != 0) return Err(IoError::last());
  struct stat named;
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return false;
    return Err(IoError::last());
  }
  return same_file(held, named);
}

bool remove_unless_held(const std::string& path) {
  return remove_unless_held(path, std::chrono::seconds(0));
}

bool remove_unless_held(const std::string& path, std::chrono::seconds quiet_for) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (!S_ISREG(st.st_mode)) return ::unlink(path.c_str()) == 0;
  const UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return false;
  struct stat held;
  if (lock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &held) != 0) return false;
  if (quiet_for.count() > 0) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto changed =
        std::chrono::seconds(held.st_mtim.tv_sec) + std::chrono::nanoseconds(held.st_mtim.tv_nsec);
    const auto apart = now > changed ? now - changed : changed - now;
    if (apart < quiet_for) return false;
  }
  // Holding the lock, no writer can remove or replace the file until it is unlinked here; the
  // path may have been given to another file before the lock was taken.
  struct stat named;
  if (::lstat(path.c_str(), &named) != 0 || !same_file(held, named)) return false;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace vorlan::base
