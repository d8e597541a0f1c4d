// ByteSource is what PackWriter::write_object_from_reader reads an object's bytes from;
// FdByteSource reads them from an open file.
//
// Ownership: a source belongs to one caller; FdByteSource does not own its descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "src/base/io_error.h"
#include "src/base/result.h"

namespace vorlan::storage {

// A source of object bytes for write_object_from_reader: fills part of `dst` and returns the
// count, 0 at the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<size_t, base::IoError> read(std::span<uint8_t> dst) = 0;
  // True when a read that fills less than `dst` means the source has ended, so the reader need
  // not ask again to learn that there is nothing more.
  virtual bool short_read_is_end() const { return false; }
};

// The bytes of an open file from its current position, read as they come (an interrupted read
// is retried). The caller keeps the descriptor open while the source is used, and closes it.
// The caller that knows the descriptor to be a regular file says so: such a file returns less
// than asked only at its end, which spares the read that would find the end.
class FdByteSource final : public ByteSource {
 public:
  explicit FdByteSource(int fd, bool regular_file = false) : fd_(fd), regular_(regular_file) {}
  Result<size_t, base::IoError> read(std::span<uint8_t> dst) override;
  bool short_read_is_end() const override { return regular_; }

 private:
  int fd_;
  bool regular_;
};

}  // namespace vorlan::storage
