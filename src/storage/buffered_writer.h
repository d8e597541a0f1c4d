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
#include "src/base/posix_io.h"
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

// Whole writes live with the other descriptor helpers; the storage code calls them unqualified.
using base::pwrite_all;
using base::write_all;

}  // namespace vorlan::storage
