/*
 * Opens a pack file and serves one entry's stored bytes as a bounded stream; each reader keeps its
 * own offset, so readers sharing a file do not disturb one another.
 */
#include "src/storage/raw_entry_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "src/base/posix_io.h"

namespace vorlan::storage {

Result<std::shared_ptr<const PackFile>, base::IoError> PackFile::open(const std::string& path) {
  // O_NONBLOCK: a named pipe in the place of a pack must not wait for a writer; anything but a
  // regular file is refused. Reads of a regular file do not heed the flag.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Err(base::IoError::last());
  // The constructor is private, so std::make_shared cannot reach it. The pointer stays non-const
  // until the size is recorded; an early return below drops it and closes the descriptor.
  auto file = std::shared_ptr<PackFile>(new PackFile(std::move(fd)));
  struct stat st;
  if (::fstat(file->fd(), &st) != 0) return Err(base::IoError::last());
  if (!S_ISREG(st.st_mode)) {
    return Err(base::IoError::custom(base::IoErrorKind::kInvalidInput,
                                     "pack data " + path + " is not a regular file"));
  }
  file->size_at_open_ = static_cast<uint64_t>(st.st_size);
  return std::shared_ptr<const PackFile>(std::move(file));
}

PackFile::~PackFile() = default;

Result<uint64_t, base::IoError> PackFile::size() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return Err(base::IoError::last());
  return static_cast<uint64_t>(st.st_size);
}

Result<size_t, base::IoError> PackFile::pread(std::span<uint8_t> dst, uint64_t offset) const {
  return base::pread_some(fd_.get(), dst.data(), dst.size(), offset);
}

Result<size_t, base::IoError> RawEntryReader::read(std::span<uint8_t> dst) {
  if (remaining_ == 0 || dst.empty()) return size_t{0};
  // With room for 4096 bytes and 100 remaining this asks for 100, so a read never runs into the
  // next entry.
  size_t want = static_cast<size_t>(std::min<uint64_t>(dst.size(), remaining_));
  size_t n = VORLAN_TRY(file_->pread(dst.first(want), pos_));
  // At least one byte was asked for, so 0 means the file ended inside the entry.
  if (n == 0) {
    return Err(base::IoError::custom(
        base::IoErrorKind::kUnexpectedEof,
        fmt::format("unexpected EOF at offset {} with {} bytes remaining", pos_, remaining_)));
  }
  // A short read is fine: the next call resumes here, and pos_ + remaining_ stays the entry's end.
  pos_ += n;
  remaining_ -= n;
  return n;
}

}  // namespace vorlan::storage
