#include "src/storage/buffered_writer.h"

#include <unistd.h>

#include <cerrno>

namespace vorlan::storage {

Result<void, base::IoError> write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(base::IoError::last());
    }
    if (n == 0) {
      return Err(
          base::IoError::custom(base::IoErrorKind::kWriteZero, "failed to write whole buffer"));
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Result<void, base::IoError> pwrite_all(int fd, const void* data, size_t size, uint64_t offset) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(base::IoError::last());
    }
    if (n == 0) {
      return Err(
          base::IoError::custom(base::IoErrorKind::kWriteZero, "failed to write whole buffer"));
    }
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

Result<void, base::IoError> BufferedWriter::write(const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (buf_.size() + size > kCapacity) {
    VORLAN_TRY(flush());
    if (size >= kCapacity) return write_all(fd_, p, size);
  }
  buf_.insert(buf_.end(), p, p + size);
  return {};
}

Result<void, base::IoError> BufferedWriter::flush() {
  if (buf_.empty()) return {};
  auto r = write_all(fd_, buf_.data(), buf_.size());
  buf_.clear();
  return r;
}

}  // namespace vorlan::storage
