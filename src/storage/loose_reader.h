// LooseReader streams the body of one loose object file: opening it inflates the first bytes and
// decodes the loose-object header (kind and declared size); reads then yield the body, inflated
// on the fly through a 128 KiB input buffer. The body length is not compared with the declared
// size here (the consumer of the bytes does that), but the stream itself must close where the
// body ends: a stream that stops short of its end, or bytes after its end, are read errors.
//
// Ownership: one caller; not thread-safe. Holds the open file until destroyed. Movable.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/base/io_error.h"
#include "src/base/regular_file.h"
#include "src/base/result.h"
#include "src/git/object_id.h"
#include "src/git/zlib_codec.h"

namespace vorlan::storage {

class LooseReader {
 public:
  struct Opened;

  // The reader with the object's kind and declared size; nothing when the file does not exist.
  // Errors: Io (open or read), LooseObject kCorrupt (empty file, bad stream, bad header).
  static Result<std::optional<Opened>> open(const std::string& path);

  LooseReader(LooseReader&&) noexcept;
  LooseReader& operator=(LooseReader&&) noexcept;
  ~LooseReader();

  // Fills `dst` with body bytes as far as it can; 0 at the end of the body.
  Result<size_t, base::IoError> read(std::span<uint8_t> dst);

 private:
  static constexpr size_t kPrefixSize = 512;
  static constexpr size_t kInputSize = 128 * 1024;

  LooseReader();
  // Refills the input buffer from the file; false at the end of the file.
  Result<bool, base::IoError> fill();

  std::optional<base::RegularFile> file_;  // open from open() on
  std::array<uint8_t, kPrefixSize> prefix_{};
  size_t prefix_pos_ = 0;
  size_t prefix_len_ = 0;
  git::Inflater inflater_;
  std::vector<uint8_t> input_;
  size_t input_pos_ = 0;  // next unread byte of input_
  bool ended_ = false;    // the stream has closed
};

struct LooseReader::Opened {
  LooseReader reader;
  git::ObjectKind kind;
  uint64_t size;  // declared by the header; untrusted
};

}  // namespace vorlan::storage
