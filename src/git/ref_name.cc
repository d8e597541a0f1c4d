/*
 * Checks a reference name in three passes: tests on the whole string, then on its bytes, then on
 * its components. The first broken rule ends the check and supplies the reason in the error. The
 * empty name has to be refused first, because a later test reads the last character.
 */
#include "src/git/ref_name.h"

#include <fmt/format.h>

namespace vorlan::git {
namespace {

std::unexpected<base::CausePtr> refuse(std::string_view name, std::string_view why) {
  return std::unexpected(base::make_cause(fmt::format("invalid reference name '{}': {}", name, why),
                                          nullptr, "RefNameError"));
}

// Takes an unsigned char because, where char is signed, the bytes of UTF-8 letters would be
// negative and fail the test for control characters.
bool forbidden_byte(unsigned char c) {
  return c < 0x20 || c == 0x7f || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' ||
         c == '*' || c == '[' || c == '\\';
}

}  // namespace

Result<void, base::CausePtr> check_ref_name(std::string_view name) {
  if (name.empty()) return refuse(name, "it is empty");
  if (name == "@") return refuse(name, "it is a single '@'");
  if (name.find('/') == std::string_view::npos) return refuse(name, "it has only one component");
  if (name.back() == '.') return refuse(name, "it ends with '.'");
  if (name.find("..") != std::string_view::npos) return refuse(name, "it contains '..'");
  if (name.find("@{") != std::string_view::npos) return refuse(name, "it contains '@{'");
  for (unsigned char c : name) {
    if (forbidden_byte(c)) return refuse(name, "it contains a forbidden character");
  }
  size_t start = 0;
  while (true) {
    size_t end = name.find('/', start);
    std::string_view component =
        name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Catches a leading, doubled or trailing "/": after "refs/heads/" the last component is empty.
    // It must precede front(), which needs a character.
    if (component.empty()) return refuse(name, "it has an empty component");
    if (component.front() == '.') return refuse(name, "a component starts with '.'");
    if (component.ends_with(".lock")) return refuse(name, "a component ends with '.lock'");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

}  // namespace vorlan::git
