/*
 * Derives directory names from a canonical path without touching the disk. The store key hashes
 * the path's bytes as given, while the shared root key hashes a lossy UTF-8 form and puts a
 * readable name in front. Changing a step that feeds either key gives existing trees a new
 * directory name.
 */
#include "src/storage/storage_keys.h"

#include <fmt/format.h>

#include "src/base/sip_hasher.h"
#include "src/base/utf8.h"
#include "src/git/sha256.h"

namespace vorlan::storage {
namespace {

// Characters of lossy UTF-8 text: each becomes one output character of the cleaned name.
std::string clean_name(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte alone gives the length of the sequence, which relies on valid UTF-8; the
    // caller passes lossy text for that reason. The two bytes of "é" thus give one "_".
    size_t len = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(keep ? static_cast<char>(c) : '_');
    i += len;
  }
  // Cutting comes before trimming: 30 underscores and "abcdef" are cut to 30 underscores and "ab",
  // which leaves "ab".
  if (out.size() > 32) out.resize(32);
  size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return "root";
  size_t last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

}  // namespace

uint64_t siphash13_zero_keys(std::string_view bytes) {
  base::SipHasher13 h(base::SipKeys{});
  h.write(bytes);
  return h.finish();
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

  // Trailing slashes are dropped for the name only; the hashed text keeps them.
  std::string_view path = canonical_path;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last == "." || last == "..") last = {};

  std::string hashed;
  uint64_t len = text.size();
  // Counts bytes of the lossy text, low byte first: "/home/u/.claude" gives 15, then seven zero
  // bytes.
  for (int i = 0; i < 8; ++i) hashed.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
  hashed += text;
  std::string digits = fmt::format("{:016x}", siphash13_zero_keys(hashed));
  return clean_name(base::utf8_lossy(last)) + "-" + digits.substr(0, 8);
}

}  // namespace vorlan::storage
