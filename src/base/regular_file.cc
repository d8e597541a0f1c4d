/*
 * Opens a path, makes sure through the open descriptor that it is a regular file, and reads it
 * under a bound. The size noted at open turns away an oversized file early, while the count of
 * bytes actually read catches one that grew later. Reads share the descriptor's position, so
 * read_to_end returns only what earlier reads left.
 */
#include "src/base/regular_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "src/base/posix_io.h"

namespace vorlan::base {

Result<RegularFile, IoError> RegularFile::open(const std::string& path, int extra_flags,
                                               int dir_fd) {
  const int fd = ::openat(dir_fd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra_flags);
  if (fd < 0) return Err(IoError::last());
  // From here the object owns the descriptor, so every early return below closes it.
  RegularFile file(fd, 0);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Err(IoError::last());
  if (!S_ISREG(st.st_mode)) {
    return Err(IoError::custom(
        S_ISDIR(st.st_mode) ? IoErrorKind::kIsADirectory : IoErrorKind::kInvalidInput,
        "not a regular file"));
  }
  file.size_ = static_cast<uint64_t>(st.st_size);
  return file;
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t, IoError> RegularFile::read(void* buf, size_t len) {
  return read_full(fd_, buf, len);
}

Result<std::string, IoError> RegularFile::read_to_end(uint64_t max_bytes,
                                                      std::string_view too_large) {
  auto refuse = [&] { return IoError::custom(IoErrorKind::kInvalidData, std::string(too_large)); };
  if (size_ > max_bytes) return Err(refuse());
  constexpr size_t kStep = 64 * 1024;
  std::string out;
  // The claimed size is within the bound, so it may be believed for the first allocation; one
  // byte more shows a file that grew.
  out.reserve(static_cast<size_t>(size_) + 1);
  for (;;) {
    const size_t used = out.size();
    // With a bound of 1024 the first step asks for 1025 bytes: getting them all proves the file
    // too large.
    const size_t step = static_cast<size_t>(std::min<uint64_t>(kStep, max_bytes + 1 - used));
    out.resize(used + step);
    const size_t n = VORLAN_TRY(read(out.data() + used, step));
    out.resize(used + n);
    if (out.size() > max_bytes) return Err(refuse());
    // read fills the whole step unless the file ends, so a short count is the end; a file of
    // exactly 64 KiB needs another round that reads 0.
    if (n < step) return out;
  }
}

}  // namespace vorlan::base
