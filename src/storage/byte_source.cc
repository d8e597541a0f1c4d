/*
 * Reads through base::read_some, so one call may fill only part of `dst`.
 */
#include "src/storage/byte_source.h"

#include "src/base/posix_io.h"

namespace vorlan::storage {

Result<size_t, base::IoError> FdByteSource::read(std::span<uint8_t> dst) {
  return base::read_some(fd_, dst.data(), dst.size());
}

}  // namespace vorlan::storage
