#include "src/base/lock_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "src/base/posix_io.h"

namespace vorlan::base {

Result<LockFile, IoError> LockFile::create(std::string target) {
  std::string path = target + ".lock";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return Err(IoError::last());
  return LockFile(std::move(fd), std::move(target), std::move(path));
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::move(other.fd_);
    target_ = std::move(other.target_);
    path_ = std::exchange(other.path_, std::string());
  }
  return *this;
}

LockFile::~LockFile() { discard(); }

void LockFile::discard() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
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
  if (::rename(path_.c_str(), target_.c_str()) != 0) {
    const IoError error = IoError::last();
    discard();
    return Err(error);
  }
  path_.clear();
  return {};
}

}  // namespace vorlan::base
