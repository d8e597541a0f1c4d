// Checks of the texts the client writes, for the upload tests (std::regex trips g++ 12's
// warnings in optimised sanitizer builds).
#pragma once

#include <cstddef>
#include <string_view>

namespace vorlan::upload::testing_support {

// `n` lower-case hexadecimal digits and nothing else.
inline bool is_lower_hex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A version 4 UUID (RFC 4122 variant) in hyphenated lower case.
inline bool is_lower_uuid4(std::string_view s) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  if (!is_lower_hex(s.substr(0, 8), 8) || !is_lower_hex(s.substr(9, 4), 4) ||
      !is_lower_hex(s.substr(14, 4), 4) || !is_lower_hex(s.substr(19, 4), 4) ||
      !is_lower_hex(s.substr(24), 12)) {
    return false;
  }
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

}  // namespace vorlan::upload::testing_support
