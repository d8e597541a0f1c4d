// MappedFile is a whole regular file mapped read-only into memory, for formats that are read at
// random (index files, pack indexes). Only files that are replaced by rename, never rewritten or
// cut short in place, may be mapped: a page cut away under the reader kills the process with
// SIGBUS. Pack data is therefore never mapped; it is read with pread.
//
// Ownership: one owner; movable, not copyable. The mapping is removed on destruction. The bytes
// never change while mapped, so any number of threads may read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/io_error.h"
#include "src/base/result.h"

namespace vorlan::base {

class MappedFile {
 public:
  // Opens and maps `path`. A named pipe does not make the open wait for a writer; anything but a
  // regular file (symbolic links followed) is refused with kInvalidInput "not a regular file".
  static Result<MappedFile, IoError> open(const std::string& path);
  // Maps the file open at `fd`, with the same refusal; the descriptor stays the caller's.
  static Result<MappedFile, IoError> map(int fd);

  MappedFile() = default;  // empty
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  std::string_view bytes() const { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  MappedFile(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  void unmap();

  const uint8_t* data_ = nullptr;  // null for an empty file
  size_t size_ = 0;
};

}  // namespace vorlan::base
