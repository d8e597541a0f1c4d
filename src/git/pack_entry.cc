#include "src/git/pack_entry.h"

#include <string>

#include "src/git/format_error.h"

namespace vorlan::git {

size_t encode_entry_header(ObjectKind kind, uint64_t size, uint8_t* out) {
  size_t n = 0;
  uint8_t b = static_cast<uint8_t>((static_cast<unsigned>(kind) << 4) | (size & 0x0f));
  size >>= 4;
  while (size != 0) {
    out[n++] = b | 0x80;
    b = size & 0x7f;
    size >>= 7;
  }
  out[n++] = b;
  return n;
}

Result<EntryHeader, base::CausePtr> decode_entry_header(const uint8_t* bytes, size_t len,
                                                        uint64_t entry_offset) {
  auto fail = [&](const std::string& what) -> Result<EntryHeader, base::CausePtr> {
    return Err(format_error(what + " in entry header at offset " + std::to_string(entry_offset)));
  };
  if (len == 0) return fail("no bytes");
  size_t pos = 0;
  uint8_t c = bytes[pos++];
  unsigned type = (c >> 4) & 7;
  if (type == 0 || type == 5) return fail("invalid object type " + std::to_string(type));
  EntryHeader h{.type = static_cast<EntryType>(type)};
  uint64_t size = c & 0x0f;
  unsigned shift = 4;
  while (c & 0x80) {
    if (pos >= len) return fail("truncated size");
    c = bytes[pos++];
    uint64_t group = c & 0x7f;
    if (shift >= 64 || (shift > 57 && (group >> (64 - shift)) != 0)) {
      return fail("size overflows 64 bits");
    }
    size |= group << shift;
    shift += 7;
  }
  h.size = size;
  if (h.type == EntryType::kOfsDelta) {
    if (pos >= len) return fail("truncated base offset");
    c = bytes[pos++];
    uint64_t back = c & 0x7f;
    while (c & 0x80) {
      if (pos >= len) return fail("truncated base offset");
      if (back > (UINT64_MAX >> 7) - 1) return fail("base offset overflows 64 bits");
      c = bytes[pos++];
      back = ((back + 1) << 7) | (c & 0x7f);
    }
    // A base lies after the pack header: never at offset 0, nor at or after the entry itself.
    if (back == 0 || back >= entry_offset) return fail("base offset out of range");
    h.base_offset = entry_offset - back;
  } else if (h.type == EntryType::kRefDelta) {
    if (len - pos < ObjectId::kSize) return fail("truncated base id");
    h.base_id = ObjectId::from_bytes(bytes + pos);
    pos += ObjectId::kSize;
  }
  h.header_len = static_cast<uint32_t>(pos);
  return h;
}

}  // namespace vorlan::git
