/*
 * Ties a read-only private mapping of a regular file to one object's lifetime. open() gets a
 * descriptor and hands it to map(), which takes the length from fstat and maps from offset 0; the
 * mapping outlasts the descriptor closed on return. A null data_ with size_ 0 means nothing is
 * mapped, and both moves and unmap() restore that pair.
 */
#include "src/base/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <utility>

#include "src/base/unique_fd.h"

namespace vorlan::base {

Result<MappedFile, IoError> MappedFile::open(const std::string& path) {
  // O_NONBLOCK: opening a named pipe must not wait for a writer; map() refuses it. Reads of a
  // regular file do not heed the flag.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Err(IoError::last());
  return map(fd.get());
}

Result<MappedFile, IoError> MappedFile::map(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Err(IoError::last());
  if (!S_ISREG(st.st_mode)) {
    return Err(IoError::custom(IoErrorKind::kInvalidInput, "not a regular file"));
  }
  const size_t size = static_cast<size_t>(st.st_size);
  // mmap fails on a zero length, so an empty file succeeds here without a mapping.
  if (size == 0) return MappedFile();
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return Err(IoError::last());
  return MappedFile(static_cast<const uint8_t*>(p), size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // Overwriting data_ first would leak the old mapping.
    unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { unmap(); }

void MappedFile::unmap() {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace vorlan::base
