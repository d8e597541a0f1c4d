#include "src/base/lock_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "src/base/file_lock.h"
#include "src/base/posix_io.h"

namespace vorlan::base {
namespace {

// A clean-up removes a lock file only in the instant between its creation and its flock, and
// only when the clean-up is the first to lock it: a few fresh tries always suffice.
constexpr int kMaxCreateAttempts = 8;

constexpr std::string_view kReplacedText = "lock file was replaced by another writer: ";

}  // namespace

Result<LockFile, IoError> LockFile::create(std::string target) {
  std::string path = target + ".lock";
  for (int attempt = 0; attempt < kMaxCreateAttempts; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return Err(IoError::last());
    auto held = hold_created_file(fd.get(), path);
    if (!held) {
      ::unlink(path.c_str());
      return Err(std::move(held).error());
    }
    if (!*held) continue;  // a clean-up took it for stale before the lock: make a new one
    UniqueFd lock(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!lock) {
      const IoError error = IoError::last();
      ::unlink(path.c_str());
      return Err(error);
    }
    return LockFile(std::move(fd), std::move(lock), std::move(target), std::move(path));
  }
  return Err(IoError::from_errno(EEXIST));
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::move(other.fd_);
    held_ = std::move(other.held_);
    target_ = std::move(other.target_);
    path_ = std::exchange(other.path_, std::string());
  }
  return *this;
}

LockFile::~LockFile() { discard(); }

Result<bool, IoError> LockFile::in_place() const {
  struct stat held;
  if (::fstat(held_.get(), &held) != 0) return Err(IoError::last());
  struct stat named;
  if (::lstat(path_.c_str(), &named) != 0) {
    if (errno == ENOENT) return false;
    return Err(IoError::last());
  }
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void LockFile::discard() {
  fd_.reset();
  // The file is removed while its flock is still held, and only while it is still ours.
  if (!path_.empty() && held_) {
    if (auto mine = in_place(); mine && *mine) ::unlink(path_.c_str());
  }
  held_.reset();
  path_.clear();
}

Result<void, IoError> LockFile::write(std::string_view bytes) {
  return write_all(fd_.get(), bytes);
}

Result<void, IoError> LockFile::close(Sync sync) {
  if (!fd_) return {};
  if (sync == Sync::kFile && ::fsync(fd_.get()) != 0) return Err(IoError::last());
  if (const int error = fd_.close(); error != 0) return Err(IoError::from_errno(error));
  return {};
}

Result<void, IoError> LockFile::commit(Sync sync) && {
  if (auto closed = close(sync); !closed) {
    discard();
    return closed;
  }
  // Held under its flock, the file cannot be taken by a clean-up from here to the rename; the
  // check catches whoever removed or replaced it before, or without taking the lock.
  auto mine = in_place();
  if (!mine) {
    discard();
    return Err(std::move(mine).error());
  }
  if (!*mine) {
    const std::string path = std::exchange(path_, std::string());
    held_.reset();
    return Err(IoError::custom(IoErrorKind::kAlreadyExists, std::string(kReplacedText) + path));
  }
  if (::rename(path_.c_str(), target_.c_str()) != 0) {
    const IoError error = IoError::last();
    discard();
    return Err(error);
  }
  held_.reset();
  path_.clear();
  return {};
}

bool LockFile::is_replaced(const IoError& error) {
  return error.os_code() == 0 && error.kind() == IoErrorKind::kAlreadyExists &&
         error.message().starts_with(kReplacedText);
}

}  // namespace vorlan::base
