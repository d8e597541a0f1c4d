/*
 * Gathers small writes in memory and passes them on in order.
 */
#include "src/storage/buffered_writer.h"

namespace vorlan::storage {

Result<void, base::IoError> BufferedWriter::write(const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Flushing first keeps earlier bytes ahead of these.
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
  // Cleared even on failure, so a later flush never resends these bytes.
  buf_.clear();
  return r;
}

}  // namespace vorlan::storage
