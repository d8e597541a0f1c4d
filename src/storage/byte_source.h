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
};

// The bytes of an open file from its current position, read as they come (an interrupted read
// is retried). The caller keeps the descriptor open while the source is used, and closes it.
class FdByteSource final : public ByteSource {
 public:
  explicit FdByteSource(int fd) : fd_(fd) {}
  Result<size_t, base::IoError> read(std::span<uint8_t> dst) override;

 private:
  int fd_;
};

}  // namespace vorlan::storage
