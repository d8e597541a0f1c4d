#include "src/base/utf8.h"

#include <cstddef>
#include <cstdint>

namespace vorlan::base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at `p[0]`, or 0 when it is invalid; `*prefix`
// receives the number of bytes that still looked valid (at least 1) so the caller can skip
// exactly one maximal invalid subpart.
size_t valid_sequence(const uint8_t* p, size_t n, size_t* prefix) {
  const uint8_t b = p[0];
  size_t len = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    *prefix = 1;
    return 0;
  }
  size_t i = 1;
  for (; i < len && i < n; ++i) {
    const uint8_t c = p[i];
    const bool ok = i == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) break;
  }
  if (i == len) return len;
  *prefix = i;
  return 0;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  std::string out;
  size_t copied = 0;  // bytes[copied, i) are valid and not yet appended
  size_t i = 0;
  while (i < n) {
    size_t prefix = 0;
    const size_t len = valid_sequence(p + i, n - i, &prefix);
    if (len != 0) {
      i += len;
      continue;
    }
    if (out.empty()) out.reserve(n + 8);
    out.append(bytes.substr(copied, i - copied));
    out.append(kReplacement);
    i += prefix;
    copied = i;
  }
  if (copied == 0) return std::string(bytes);
  out.append(bytes.substr(copied));
  return out;
}

}  // namespace vorlan::base
