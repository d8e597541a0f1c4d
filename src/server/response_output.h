// ResponseOutput is where the server writes its response frames: standard output in the program,
// a recorder in tests. write_frame blocks until the whole frame is written, so a frame is never
// interleaved with another and nothing stays buffered.
//
// FdOutput writes to a descriptor with plain blocking write(2) calls, continuing partial writes.
// It leaves the descriptor's flags alone: making it non-blocking would change the editor's end of
// a shared pipe too.
//
// Threads: the server loop's thread only. Ownership: the caller owns the output and keeps it
// alive while the server runs; FdOutput does not own its descriptor.
#pragma once

#include <string_view>

#include "src/base/io_error.h"
#include "src/base/result.h"

namespace vorlan::server {

class ResponseOutput {
 public:
  virtual ~ResponseOutput() = default;
  // Writes `frame` (length prefix and body) whole; the first failure is returned.
  virtual Result<void, base::IoError> write_frame(std::string_view frame) = 0;
};

class FdOutput final : public ResponseOutput {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  Result<void, base::IoError> write_frame(std::string_view frame) override;

 private:
  int fd_;
};

}  // namespace vorlan::server
