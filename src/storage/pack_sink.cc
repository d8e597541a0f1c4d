#include "src/storage/pack_sink.h"

#include "src/base/posix_io.h"
#include "src/git/crc32.h"

namespace vorlan::storage {

PackSink::PackSink(int fd, git::TrailerSha1* checksum)
    : fd_(fd),
      checksum_(checksum),
      capacity_(checksum != nullptr ? kStreamingCapacity : kCapacity) {
  buf_.reserve(capacity_);
}

Result<void, base::IoError> PackSink::write(const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (buf_.size() + size > capacity_) {
    VORLAN_TRY(flush());
    if (size >= capacity_) {
      VORLAN_TRY(base::write_all(fd_, p, size));
      if (checksum_ != nullptr) checksum_->update(p, size);
      return {};
    }
  }
  buf_.insert(buf_.end(), p, p + size);
  return {};
}

Result<void, base::IoError> PackSink::flush() {
  if (buf_.empty()) return {};
  auto r = base::write_all(fd_, buf_.data(), buf_.size());
  // Bytes enter the checksum once the file has taken them; a failed write poisons the writer.
  if (r && checksum_ != nullptr) checksum_->update(buf_.data(), buf_.size());
  buf_.clear();
  return r;
}

Result<void, base::IoError> Crc32Writer::write(const void* data, size_t size) {
  VORLAN_TRY(out_->write(data, size));
  crc_ = git::crc32_update(crc_, data, size);
  count_ += size;
  return {};
}

}  // namespace vorlan::storage
