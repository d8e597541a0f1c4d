// PackFile is a pack data file opened read-only and shared between the reader that opened it and
// the RawEntryReaders it hands out; the descriptor closes when the last holder lets go.
//
// RawEntryReader is a byte source over the raw bytes of one pack entry (header and compressed
// data, exactly as stored), for copying an entry into another pack without re-compressing it.
// It reads with positioned reads, so several readers may share one PackFile.
//
// Ownership: PackFile is immutable and safe to share between threads. A RawEntryReader belongs
// to one caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "src/base/io_error.h"
#include "src/base/result.h"
#include "src/base/unique_fd.h"

namespace vorlan::storage {

class PackFile {
 public:
  // Opens `path` read-only; anything but a regular file is refused (kInvalidInput), a named pipe
  // without waiting for a writer.
  static Result<std::shared_ptr<const PackFile>, base::IoError> open(const std::string& path);
  ~PackFile();
  PackFile(const PackFile&) = delete;
  PackFile& operator=(const PackFile&) = delete;

  int fd() const { return fd_.get(); }
  // The file's size now.
  Result<uint64_t, base::IoError> size() const;
  // The file's size when it was opened.
  uint64_t size_at_open() const { return size_at_open_; }
  // One positioned read of up to `dst.size()` bytes, repeated when interrupted; 0 at the end.
  Result<size_t, base::IoError> pread(std::span<uint8_t> dst, uint64_t offset) const;

 private:
  explicit PackFile(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
  uint64_t size_at_open_ = 0;
};

class RawEntryReader {
 public:
  RawEntryReader(std::shared_ptr<const PackFile> file, uint64_t start, uint64_t length,
                 std::optional<uint32_t> crc)
      : crc_(crc), file_(std::move(file)), start_(start), pos_(start), remaining_(length) {}

  // The entry's CRC-32 as its index records it; absent for a version 1 index.
  std::optional<uint32_t> crc() const { return crc_; }
  uint64_t start() const { return start_; }
  uint64_t remaining() const { return remaining_; }

  // Reads up to `dst.size()` bytes of the entry; 0 once the entry is read. A pack file that ends
  // early is an error ("unexpected EOF at offset {} with {} bytes remaining").
  Result<size_t, base::IoError> read(std::span<uint8_t> dst);

 private:
  std::optional<uint32_t> crc_;
  std::shared_ptr<const PackFile> file_;
  uint64_t start_;
  uint64_t pos_;
  uint64_t remaining_;
};

}  // namespace vorlan::storage
