/*
 * Rebuilds an object from a base and a delta in one forward pass over the instruction bytes.
 * apply_delta takes both sizes and the offset of the first instruction from delta_sizes, refuses a
 * base of another length, then appends base ranges and literal bytes to the output. Each range is
 * checked against its source and against the room left before it is appended, so the output cannot
 * outgrow the declared size; the final check catches one that falls short.
 */
#include "src/git/delta.h"

#include <algorithm>

#include "src/git/format_error.h"

namespace vorlan::git {

namespace {

// Up front, reserve at most this much for a result; beyond it the string grows as it fills.
constexpr uint64_t kMaxReserve = 64ull << 20;

// Seven bits per byte, lowest group first, with the high bit set while more bytes follow: 0x80
// 0x80 0x04 is 4 << 14 = 65536. On failure `pos` may already have moved.
bool read_varint(std::string_view s, size_t& pos, uint64_t& value) {
  value = 0;
  unsigned shift = 0;
  for (;;) {
    if (pos >= s.size() || shift > 63) return false;
    uint8_t c = static_cast<uint8_t>(s[pos++]);
    uint64_t group = c & 0x7f;
    // The tenth byte lands at shift 63, where one bit of room is left: a group of 1 fits, 2 would
    // be shifted out unnoticed. At shift 56 all seven bits still fit.
    if (shift > 57 && (group >> (64 - shift)) != 0) return false;
    value |= group << shift;
    shift += 7;
    if ((c & 0x80) == 0) return true;
  }
}

}  // namespace

Result<DeltaSizes, base::CausePtr> delta_sizes(std::string_view delta) {
  DeltaSizes d;
  size_t pos = 0;
  if (!read_varint(delta, pos, d.base_size) || !read_varint(delta, pos, d.result_size)) {
    return Err(format_error("truncated delta header"));
  }
  d.header_len = pos;
  return d;
}

Result<void, base::CausePtr> apply_delta(std::string_view base, std::string_view delta,
                                         std::string& out) {
  DeltaSizes sizes = VORLAN_TRY(delta_sizes(delta));
  if (sizes.base_size != base.size()) {
    return Err(format_error("delta expects a base of " + std::to_string(sizes.base_size) +
                            " bytes, base has " + std::to_string(base.size())));
  }
  out.clear();
  // The declared size is untrusted: reserve no more than the instructions could produce (at most
  // 64 KiB per byte of delta, a copy of the largest size) and never more than the cap.
  const uint64_t producible = uint64_t{delta.size() - sizes.header_len} << 16;
  out.reserve(std::min({sizes.result_size, producible, kMaxReserve}));
  const uint64_t limit = sizes.result_size;
  size_t pos = sizes.header_len;
  auto past_end = [&]() {
    return Err(format_error("delta writes past its declared result size of " +
                            std::to_string(limit) + " bytes"));
  };
  while (pos < delta.size()) {
    uint8_t cmd = static_cast<uint8_t>(delta[pos++]);
    if (cmd & 0x80) {
      uint64_t offset = 0, size = 0;
      // Bits 0 to 3 of the command say which offset bytes follow, bits 4 to 6 which size bytes; an
      // absent byte counts as zero. So 0x91, 10, 4 copies 4 bytes from offset 10.
      for (int i = 0; i < 4; ++i) {
        if (cmd & (1u << i)) {
          if (pos >= delta.size()) return Err(format_error("truncated delta copy instruction"));
          offset |= uint64_t{static_cast<uint8_t>(delta[pos++])} << (8 * i);
        }
      }
      for (int i = 0; i < 3; ++i) {
        if (cmd & (0x10u << i)) {
          if (pos >= delta.size()) return Err(format_error("truncated delta copy instruction"));
          size |= uint64_t{static_cast<uint8_t>(delta[pos++])} << (8 * i);
        }
      }
      if (size == 0) size = 0x10000;
      // The first test keeps the subtraction in the second from wrapping.
      if (offset > base.size() || size > base.size() - offset) {
        return Err(format_error("delta copies bytes " + std::to_string(offset) + ".." +
                                std::to_string(offset + size) + " from a base of " +
                                std::to_string(base.size()) + " bytes"));
      }
      // `out` never holds more than `limit` bytes, so this difference cannot wrap.
      if (size > limit - out.size()) return past_end();
      out.append(base.data() + offset, size);
    } else if (cmd != 0) {
      if (cmd > delta.size() - pos) return Err(format_error("truncated delta insert instruction"));
      if (cmd > limit - out.size()) return past_end();
      out.append(delta.data() + pos, cmd);
      pos += cmd;
    } else {
      return Err(format_error("reserved delta instruction 0"));
    }
  }
  if (out.size() != limit) {
    return Err(format_error("delta produced " + std::to_string(out.size()) + " bytes, declared " +
                            std::to_string(limit)));
  }
  return {};
}

}  // namespace vorlan::git
