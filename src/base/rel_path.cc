/*
 * Validates relative paths and makes owned copies of those that pass. validate tests the whole
 * string first and then walks its components from left to right; try_from_bstr copies only after
 * it succeeds. to_buf copies without checking, since a RelPath can only be made from a RelPathBuf
 * that was validated before.
 */
#include "src/base/rel_path.h"

#include <cstring>

#include "src/base/sip_hasher.h"
#include "src/base/utf8.h"

namespace vorlan::base {

std::string RelPath::display() const { return utf8_lossy(bytes_); }

RelPathBuf RelPath::to_buf() const { return RelPathBuf(std::string(bytes_)); }

size_t rel_path_hash(std::string_view bytes) noexcept { return path_hash(bytes); }

Result<void, RelPathError> RelPathBuf::validate(std::string_view bytes) {
  if (bytes.empty()) return Err(RelPathError::kEmpty);
  // The NUL scan covers the whole input before any other rule.
  if (std::memchr(bytes.data(), '\0', bytes.size()) != nullptr) return Err(RelPathError::kNulByte);
  if (bytes.front() == '/' || bytes.front() == '\\') return Err(RelPathError::kAbsolute);
  if (bytes.back() == '/') return Err(RelPathError::kTrailingSlash);
  size_t start = 0;
  while (true) {
    const size_t slash = bytes.find('/', start);
    const size_t end = slash == std::string_view::npos ? bytes.size() : slash;
    const std::string_view component = bytes.substr(start, end - start);
    // In "a//b" the second component starts at 2, where the next slash also is, so its length is
    // 0.
    if (component.empty()) return Err(RelPathError::kEmptyComponent);
    if (component == "." || component == "..") return Err(RelPathError::kDotComponent);
    if (slash == std::string_view::npos) return {};
    // A trailing slash was refused above, so at least one byte follows.
    start = slash + 1;
  }
}

Result<RelPathBuf, RelPathError> RelPathBuf::try_from_bstr(std::string_view bytes) {
  VORLAN_TRY(validate(bytes));
  return RelPathBuf(std::string(bytes));
}

}  // namespace vorlan::base
