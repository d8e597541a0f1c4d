// BufferedWriter collects small writes to an open file descriptor in an 8 KiB buffer and hands
// them on in large writes; writes of a whole buffer or more go straight through. A write
// interrupted by a signal is repeated; one that accepts no bytes fails ("failed to write whole
// buffer").
//
// Ownership: one owner; does not own the descriptor. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/base/io_error.h"
#include "src/base/result.h"

namespace vorlan::storage {

class BufferedWriter {
 public:
  static constexpr size_t kCapacity = 8 * 1024;

  explicit BufferedWriter(int fd) : fd_(fd) { buf_.reserve(kCapacity); }

  Result<void, base::IoError> write(const void* data, size_t size);
  // Hands the buffered bytes to the file.
  Result<void, base::IoError> flush();

 private:
  int fd_;
  std::vector<uint8_t> buf_;
};

// Writes all of `data` to `fd`, repeating interrupted and short writes.
Result<void, base::IoError> write_all(int fd, const void* data, size_t size);
// Writes all of `data` at `offset` of `fd`.
Result<void, base::IoError> pwrite_all(int fd, const void* data, size_t size, uint64_t offset);

}  // namespace vorlan::storage
