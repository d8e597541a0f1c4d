#include "src/base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "src/base/io_error.h"

namespace vorlan::base {
namespace {

Result<int> open_lock_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Err(IoError::last());
  return fd;
}

// flock with EINTR retried; returns 0 or the errno of the failure.
int lock(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int operation(LockMode mode) { return mode == LockMode::kShared ? LOCK_SH : LOCK_EX; }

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

}  // namespace vorlan::base
