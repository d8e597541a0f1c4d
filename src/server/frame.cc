/*
 * Reads request frames from a descriptor through read_full, turning a short count into an error
 * except before the first byte, and words the refusal of an overlong response.
 */
#include "src/server/frame.h"

#include <fmt/format.h>

#include "src/base/endian.h"
#include "src/base/posix_io.h"

namespace vorlan::server {
namespace {

base::IoError unexpected_end() {
  return base::IoError::custom(base::IoErrorKind::kUnexpectedEof, "failed to fill whole buffer");
}

Result<void, base::IoError> read_exact(int fd, char* data, size_t size) {
  const size_t got = VORLAN_TRY(base::read_full(fd, data, size));
  if (got < size) return Err(unexpected_end());
  return {};
}

}  // namespace

Result<std::optional<std::string>, base::IoError> read_request_frame(int fd) {
  char prefix[4];
  // Reading one byte alone tells a finished input, zero bytes, from a prefix cut short, which
  // read_exact reports as an error.
  const size_t first = VORLAN_TRY(base::read_full(fd, prefix, 1));
  if (first == 0) return std::optional<std::string>();
  VORLAN_TRY(read_exact(fd, prefix + 1, 3));
  const uint32_t length = base::load_be32(prefix);
  // Equality passes: prefix 00 10 00 00 is 1,048,576 and is accepted.
  if (length > kMaxFrameLen) {
    return Err(base::IoError::custom(
        base::IoErrorKind::kInvalidData,
        fmt::format("request frame length {} exceeds {}-byte limit", length, kMaxFrameLen)));
  }
  std::string body(length, '\0');
  // A zero length gives an empty string, distinct from nullopt.
  if (length > 0) VORLAN_TRY(read_exact(fd, body.data(), length));
  return std::optional<std::string>(std::move(body));
}

std::string response_too_long_text(size_t length) {
  return fmt::format("response frame length {} exceeds {}-byte limit", length, kMaxFrameLen);
}

}  // namespace vorlan::server
