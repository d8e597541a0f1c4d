// Whole transfers over file descriptors. The system calls may be interrupted by a signal (EINTR)
// or move fewer bytes than asked; these helpers retry and continue until the transfer is done, so
// their callers see only real failures. Writes that make no progress fail with kWriteZero
// ("failed to write whole buffer"); reads stop early only at the end of the file.
//
// Stateless; any thread may call them on descriptors it may use.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/io_error.h"
#include "src/base/result.h"

namespace vorlan::base {

// Calls `call` again for as long as it returns a negative value with errno EINTR; returns its
// last result (errno intact).
template <typename F>
auto retry_on_eintr(F&& call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
}

// Writes every byte at the descriptor's position.
Result<void, IoError> write_all(int fd, const void* data, size_t size);
inline Result<void, IoError> write_all(int fd, std::string_view bytes) {
  return write_all(fd, bytes.data(), bytes.size());
}

// Writes every byte at `offset`, leaving the descriptor's position alone.
Result<void, IoError> pwrite_all(int fd, const void* data, size_t size, uint64_t offset);

// One read at the descriptor's position: the number of bytes read, 0 at the end of the file.
Result<size_t, IoError> read_some(int fd, void* data, size_t size);

// One read at `offset`: the number of bytes read, 0 at or past the end of the file.
Result<size_t, IoError> pread_some(int fd, void* data, size_t size, uint64_t offset);

// Reads until `size` bytes are in or the file ends; returns the count (less than `size` only at
// the end of the file).
Result<size_t, IoError> read_full(int fd, void* data, size_t size);

// As read_full, at `offset`, leaving the descriptor's position alone.
Result<size_t, IoError> pread_full(int fd, void* data, size_t size, uint64_t offset);

// Appends the rest of the file to `out`. True once the end of the file is reached; false as soon
// as more than `limit` bytes were read (`out` then holds what was read), for files whose size is
// bounded by their format.
Result<bool, IoError> read_to_end(int fd, std::string& out, size_t limit = SIZE_MAX);

}  // namespace vorlan::base
