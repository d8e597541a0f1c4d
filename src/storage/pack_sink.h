// The byte sinks of PackWriter's temporary pack, kept out of its header.
//
// Ownership: owned by the PackWriter that writes through them; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/base/io_error.h"
#include "src/base/result.h"
#include "src/git/sha256.h"
#include "src/git/trailer_sha1.h"

namespace vorlan::storage {

// PackSink is the buffered writer over a temporary pack. It hands the bytes on in order, in
// large writes; with a checksum it also feeds every byte, in file order, into the pack's running
// SHA-1, and with a file digest beside it into a running SHA-256 as well (both over the same
// block while it is in cache). Without a checksum it buffers 8 KiB; with one 1 MiB, since such a
// pack is written as one stream and never read back. Writes of a whole buffer or more go straight
// through.
class PackSink {
 public:
  static constexpr size_t kCapacity = 8 * 1024;
  static constexpr size_t kStreamingCapacity = 1024 * 1024;

  // `checksum` and `file_digest` (either may be null; the digest is used only beside a checksum)
  // must outlive the sink.
  PackSink(int fd, git::TrailerSha1* checksum, git::Sha256* file_digest = nullptr);
  Result<void, base::IoError> write(const void* data, size_t size);
  // Hands the buffered bytes to the file.
  Result<void, base::IoError> flush();
  // Stops feeding the checksum: the file is about to change in a way a stream cannot follow.
  void drop_checksum() {
    checksum_ = nullptr;
    file_digest_ = nullptr;
  }
  bool checksummed() const { return checksum_ != nullptr; }
  bool file_digested() const { return file_digest_ != nullptr; }

 private:
  int fd_;
  // Feeds `size` bytes the file has taken into the checksum and the file digest.
  void digest(const uint8_t* data, size_t size);

  git::TrailerSha1* checksum_;
  git::Sha256* file_digest_;
  size_t capacity_;
  std::vector<uint8_t> buf_;
};

// Crc32Writer is the byte sink between the compressor and the temporary pack: every byte the pack
// accepts also goes into the running CRC-32 of the entry and the entry's byte count.
class Crc32Writer {
 public:
  explicit Crc32Writer(PackSink& out) : out_(&out) {}
  Result<void, base::IoError> write(const void* data, size_t size);
  uint32_t crc() const { return crc_; }
  uint64_t count() const { return count_; }

 private:
  PackSink* out_;
  uint32_t crc_ = 0;
  uint64_t count_ = 0;
};

}  // namespace vorlan::storage
