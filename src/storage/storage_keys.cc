#include "src/storage/storage_keys.h"

#include <fmt/format.h>

#include "src/base/utf8.h"
#include "src/git/sha256.h"

namespace vorlan::storage {
namespace {

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0 = 0x736f6d6570736575ULL;
  uint64_t v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL;
  uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void compress(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

uint64_t load_le(const unsigned char* p, size_t n) {
  uint64_t m = 0;
  for (size_t i = 0; i < n; ++i) m |= static_cast<uint64_t>(p[i]) << (8 * i);
  return m;
}

// Characters of lossy UTF-8 text: each becomes one output character of the cleaned name.
std::string clean_name(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(keep ? static_cast<char>(c) : '_');
    i += len;
  }
  if (out.size() > 32) out.resize(32);
  size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return "root";
  size_t last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

}  // namespace

uint64_t siphash13_zero_keys(std::string_view bytes) {
  SipState s;  // keys are zero: the initial constants stay as they are
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t whole = n - n % 8;
  for (size_t i = 0; i < whole; i += 8) s.compress(load_le(p + i, 8));
  uint64_t last = load_le(p + whole, n - whole) | (static_cast<uint64_t>(n & 0xff) << 56);
  s.compress(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string store_key(std::string_view canonical_path) {
  git::Sha256 h;
  h.update("codebase-snapshot:");
  h.update(canonical_path);
  git::Sha256Digest d = h.finish();
  d[6] = static_cast<uint8_t>((d[6] & 0x0f) | 0x80);
  d[8] = static_cast<uint8_t>((d[8] & 0x3f) | 0x80);
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", d[i]);
  }
  return out;
}

std::string shared_root_key(std::string_view canonical_path) {
  std::string text = base::utf8_lossy(canonical_path);
  if (text.starts_with("\\\\?\\")) text.erase(0, 4);

  std::string_view path = canonical_path;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last == "." || last == "..") last = {};

  std::string hashed;
  uint64_t len = text.size();
  for (int i = 0; i < 8; ++i) hashed.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
  hashed += text;
  std::string digits = fmt::format("{:016x}", siphash13_zero_keys(hashed));
  return clean_name(base::utf8_lossy(last)) + "-" + digits.substr(0, 8);
}

}  // namespace vorlan::storage
