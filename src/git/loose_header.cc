#include "src/git/loose_header.h"

namespace vorlan::git {

std::string LooseHeaderError::message() const {
  switch (kind) {
    case Kind::kTruncated:
      return "loose object header is truncated";
    case Kind::kUnknownKind:
      return "loose object header names no known object kind";
    case Kind::kBadSize:
      return "loose object header size is not a canonical decimal number";
    case Kind::kSizeOverflow:
      return "loose object header size does not fit 64 bits";
  }
  return "loose object header error";
}

Result<LooseHeader, LooseHeaderError> decode_loose_header(std::string_view bytes) {
  using K = LooseHeaderError::Kind;
  // The kind name: at most 6 bytes, then a space.
  size_t space = bytes.substr(0, 7).find(' ');
  if (space == std::string_view::npos) {
    // Not seeing a space in the first 7 bytes is only truncation when those few bytes could still
    // begin a known name.
    bool could_grow = bytes.size() < 7 && bytes.find('\0') == std::string_view::npos;
    for (std::string_view name : {"commit", "tree", "blob", "tag"}) {
      if (could_grow && name.starts_with(bytes)) return Err(LooseHeaderError{K::kTruncated});
    }
    return Err(LooseHeaderError{K::kUnknownKind});
  }
  auto kind = kind_from_name(bytes.substr(0, space));
  if (!kind) return Err(LooseHeaderError{K::kUnknownKind});

  size_t pos = space + 1;
  if (pos >= bytes.size()) return Err(LooseHeaderError{K::kTruncated});
  if (bytes[pos] < '0' || bytes[pos] > '9') return Err(LooseHeaderError{K::kBadSize});
  uint64_t size = 0;
  size_t first = pos;
  for (; pos < bytes.size() && bytes[pos] >= '0' && bytes[pos] <= '9'; ++pos) {
    if (pos > first && bytes[first] == '0') return Err(LooseHeaderError{K::kBadSize});
    unsigned digit = static_cast<unsigned>(bytes[pos] - '0');
    if (size > (UINT64_MAX - digit) / 10) return Err(LooseHeaderError{K::kSizeOverflow});
    size = size * 10 + digit;
  }
  if (pos >= bytes.size()) return Err(LooseHeaderError{K::kTruncated});
  if (bytes[pos] != '\0') return Err(LooseHeaderError{K::kBadSize});
  return LooseHeader{.kind = *kind, .size = size, .length = pos + 1};
}

}  // namespace vorlan::git
