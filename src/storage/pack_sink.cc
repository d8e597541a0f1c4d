#include "src/storage/pack_sink.h"

#include <algorithm>

#include "src/base/posix_io.h"
#include "src/git/crc32.h"

namespace vorlan::storage {

namespace {

// The block in which the checksum and the file digest take turns: small enough to stay in the
// first-level cache between the two.
constexpr size_t kDigestBlock = 16 * 1024;

}  // namespace

PackSink::PackSink(int fd, git::TrailerSha1* checksum, git::Sha256* file_digest)
    : fd_(fd),
      checksum_(checksum),
      file_digest_(checksum != nullptr ? file_digest : nullptr),
      capacity_(checksum != nullptr ? kStreamingCapacity : kCapacity) {
  buf_.reserve(capacity_);
}

Result<void, base::IoError> PackSink::write(const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (buf_.size() + size > capacity_) {
    VORLAN_TRY(flush());
    if (size >= capacity_) {
      VORLAN_TRY(base::write_all(fd_, p, size));
      digest(p, size);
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
  if (r) digest(buf_.data(), buf_.size());
  buf_.clear();
  return r;
}

void PackSink::digest(const uint8_t* data, size_t size) {
  if (checksum_ == nullptr) return;
  if (file_digest_ == nullptr) {
    checksum_->update(data, size);
    return;
  }
  for (size_t pos = 0; pos < size; pos += kDigestBlock) {
    const size_t n = std::min(kDigestBlock, size - pos);
    checksum_->update(data + pos, n);
    file_digest_->update(data + pos, n);
  }
}

Result<void, base::IoError> Crc32Writer::write(const void* data, size_t size) {
  VORLAN_TRY(out_->write(data, size));
  crc_ = git::crc32_update(crc_, data, size);
  count_ += size;
  return {};
}

}  // namespace vorlan::storage
