// The loose-object header codec: the prefix "<kind> <size>\0" that starts the inflated content of
// every loose object file and every object id computation. Encoding is `object_header`
// (object_id.h); this file decodes it from untrusted bytes: the kind must be one of the four
// object kinds, the size canonical decimal (no sign, no leading zero, fits 64 bits), and the NUL
// must follow the size at once.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/result.h"
#include "src/git/object_id.h"

namespace vorlan::git {

// The longest header: "commit" (the longest name), a space, 20 digits, the NUL.
inline constexpr size_t kMaxLooseHeaderSize = 6 + 1 + 20 + 1;

struct LooseHeader {
  ObjectKind kind;
  uint64_t size;  // the declared size of the body, untrusted
  size_t length;  // bytes of the header, the NUL included
};

struct LooseHeaderError {
  enum class Kind : uint8_t { kTruncated, kUnknownKind, kBadSize, kSizeOverflow };
  Kind kind;

  std::string message() const;
};

// Decodes the header at the start of `bytes`, which may go on with the body. Bytes that end
// before a complete header give kTruncated.
Result<LooseHeader, LooseHeaderError> decode_loose_header(std::string_view bytes);

}  // namespace vorlan::git
