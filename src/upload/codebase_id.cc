/*
 * Strips a URN prefix or braces, reduces the rest to 32 characters, then checks and lowers each
 * digit while putting the hyphens back. UUID version and variant are not looked at.
 */
#include "src/upload/codebase_id.h"

#include <cctype>

namespace vorlan::upload {
namespace {

// Only `s` is lowered, so `prefix` must be in lower case.
bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> parse_codebase_id(std::string_view text) {
  if (starts_with_ignoring_case(text, "urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::string digits;
  if (text.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      bool hyphen_here = i == 8 || i == 13 || i == 18 || i == 23;
      // Refuses a missing hyphen as well as a misplaced one.
      if (hyphen_here != (text[i] == '-')) return std::nullopt;
      if (!hyphen_here) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 32; ++i) {
    unsigned char c = static_cast<unsigned char>(digits[i]);
    if (!std::isxdigit(c)) return std::nullopt;
    // Counts digits, not positions: 8, 12, 16 and 20 become 8, 13, 18 and 23 in `out`.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(char(std::tolower(c)));
  }
  return out;
}

}  // namespace vorlan::upload
