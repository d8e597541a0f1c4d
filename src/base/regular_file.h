// RegularFile opens a file that someone else may have planted (in the user's tree, a cloned
// repository's ".git", an object directory) and reads it with bounds: opening never waits on a
// named pipe, anything but a regular file is refused before a byte is read, and a read stops at a
// bound the caller chooses instead of believing the size the file claims.
//
// Ownership: owns its descriptor, closed on destruction; movable, not copyable. One thread at a
// time.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/io_error.h"
#include "src/base/result.h"

namespace vorlan::base {

class RegularFile {
 public:
  // Opens `path` (relative to `dir_fd` when it is not absolute) read-only, without waiting for a
  // writer on a named pipe. `extra_flags` adds open flags (O_NOFOLLOW for a file that must not be
  // a link). A file that is not a regular file is refused with "not a regular file": of kind
  // kIsADirectory for a directory, kInvalidInput otherwise. A failed open keeps its errno.
  static Result<RegularFile, IoError> open(const std::string& path, int extra_flags = 0,
                                           int dir_fd = AT_FDCWD);

  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  int fd() const { return fd_; }
  // The size the file had when it was opened.
  uint64_t size() const { return size_; }

  // Reads from the current position, retrying interrupted reads; fewer bytes only at the end of
  // the file (0 there).
  Result<size_t, IoError> read(void* buf, size_t len);

  // The rest of the file, if it holds at most `max_bytes`; otherwise the error kInvalidData with
  // `too_large` as its text. A file that claims more is refused before it is read, and the read
  // goes in bounded steps, so neither a sparse file nor one that grows while it is read makes the
  // buffer exceed the bound.
  Result<std::string, IoError> read_to_end(uint64_t max_bytes, std::string_view too_large);

 private:
  RegularFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace vorlan::base
