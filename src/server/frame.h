// Frames of the editor protocol, in both directions: a 4-byte big-endian body length, then the
// body, one JSON document in UTF-8. A body may hold at most kMaxFrameLen bytes.
//
// read_request_frame reads exactly one frame and never reads ahead past it, so whatever follows a
// frame stays unread in the descriptor until the next call.
//
// Threads: any; the descriptor is used by one thread at a time (the request reader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "src/base/io_error.h"
#include "src/base/result.h"

namespace vorlan::server {

inline constexpr size_t kMaxFrameLen = 1'048'576;

// One frame's body from `fd`; nothing when the input ends before the frame's first byte. An end
// inside the length or the body is an error (unexpected end of input), and so is a length above
// kMaxFrameLen ("request frame length {} exceeds {}-byte limit"), refused before anything is
// allocated or read of the body. Interrupted reads are retried.
Result<std::optional<std::string>, base::IoError> read_request_frame(int fd);

// "response frame length {} exceeds {}-byte limit".
std::string response_too_long_text(size_t length);

}  // namespace vorlan::server
