/*
 * Splits a path into views of its bytes and builds the comparing and rebuilding helpers on that
 * one split, so that they agree on repeated slashes and ".". Returned views point into the
 * caller's bytes and must not outlive them; rebuild and parent return strings of their own.
 */
#include "src/server/byte_path.h"

namespace vorlan::server::byte_path {

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The bound includes the end of the text: "/a/" gives "", "a" and, from start 3, "" again, and
  // the empty parts are dropped.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = slash + 1;
  }
  return out;
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool has_dot_dot(std::string_view path) {
  for (std::string_view part : components(path)) {
    if (part == "..") return true;
  }
  return false;
}

std::string rebuild(std::string_view path) {
  std::string out = is_absolute(path) ? "/" : "";
  bool first = true;
  for (std::string_view part : components(path)) {
    if (!first) out += '/';
    out += part;
    first = false;
  }
  return out;
}

bool starts_with(std::string_view path, std::string_view prefix) {
  // Components carry no leading slash, so without this check "a/b" would start with "/a".
  if (is_absolute(path) != is_absolute(prefix)) return false;
  std::vector<std::string_view> a = components(path), b = components(prefix);
  if (b.size() > a.size()) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

std::optional<std::string> parent(std::string_view path) {
  std::vector<std::string_view> parts = components(path);
  // Must come before pop_back, which is undefined on an empty vector.
  if (parts.empty()) return std::nullopt;
  parts.pop_back();
  std::string out = is_absolute(path) ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

std::optional<std::string_view> file_name(std::string_view path) {
  std::vector<std::string_view> parts = components(path);
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return parts.back();
}

}  // namespace vorlan::server::byte_path
