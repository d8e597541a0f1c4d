/*
 * Writes a BaselineMarker as "key=value" lines and reads it back. The parser collects each field
 * in an optional of its own and builds the marker only at the end, so a missing or malformed field
 * gives no marker instead of a default value.
 */
#include "src/storage/baseline_marker.h"

#include <charconv>

#include <fmt/format.h>

namespace vorlan::storage {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Only digits after an optional sign; std::from_chars itself accepts no "+".
template <typename T>
std::optional<T> parse_number(std::string_view s, bool allow_minus) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || (allow_minus && digits.front() == '-'))) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // Without this check "+-5" would pass for a signed type: the "+" is stripped and from_chars
  // takes "-5". It also refuses "-1" when no minus is allowed, as the sign is then still in place.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::string_view body = negative ? s : digits;  // keep the minus for from_chars
  T value{};
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // A number too large for T sets ec, so it is refused, not clamped.
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string BaselineMarker::to_text() const {
  return fmt::format(
      "root_key={}\nignore_config_hash={}\nindex_entry_count={}\npublished_at={}\n"
      "index_written_at={}\n",
      root_key, ignore_config_hash, index_entry_count, published_at, index_written_at);
}

std::optional<BaselineMarker> BaselineMarker::parse(std::string_view text) {
  std::optional<std::string> root_key, ignore_config_hash;
  std::optional<uint64_t> count;
  std::optional<int64_t> published, written;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a line feed takes all that is left, which ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    line = trim(line);
    // Only the first "=" splits the line: "root_key=a=b" gives the value "a=b".
    size_t eq = line.find('=');
    if (line.empty() || eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (key == "root_key") {
      root_key = std::string(value);
    } else if (key == "ignore_config_hash") {
      ignore_config_hash = std::string(value);
    } else if (key == "index_entry_count") {
      // A bad number overwrites an earlier good one with nothing, so "5" followed by "x" leaves
      // the count unset.
      count = parse_number<uint64_t>(value, false);
    } else if (key == "published_at") {
      published = parse_number<int64_t>(value, true);
    } else if (key == "index_written_at") {
      written = parse_number<int64_t>(value, true);
    }
  }
  // This asks for presence, not content: "root_key=" counts as set, with an empty string.
  if (!root_key || !ignore_config_hash || !count || !published || !written) return std::nullopt;
  return BaselineMarker{.root_key = std::move(*root_key),
                        .ignore_config_hash = std::move(*ignore_config_hash),
                        .index_entry_count = *count,
                        .published_at = *published,
                        .index_written_at = *written};
}

}  // namespace vorlan::storage
