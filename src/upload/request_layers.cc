/*
 * Edits one request in place before it is sent. Setting a header erases its old values and appends
 * the new one, so of two calls with the same name the later wins. The rate header is turned into a
 * frame size and an interval between frames, and it comes off the request even when its value
 * names no rate.
 */
#include "src/upload/request_layers.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>

#include "src/base/posix_io.h"
#include "src/upload/managed_headers.h"

namespace vorlan::upload {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

uint64_t parse_rate_limit(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return 0;
  }
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return 0;
  uint64_t rate = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    uint64_t digit = uint64_t(c - '0');
    // Tested before multiplying, so nothing wraps: at 1844674407370955161 a final 5 gives 2^64 - 1
    // and passes, while a 6 is refused.
    if (rate > (std::numeric_limits<uint64_t>::max() - digit) / 10) return 0;
    rate = rate * 10 + digit;
  }
  return rate;
}

Pacing pacing_for_rate(uint64_t rate) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Saturates instead of wrapping; the bounds below cut so large a value to 65536 anyway.
  uint64_t per_50ms = rate > kMax / 50 ? kMax : rate * 50;
  uint64_t chunk = std::min<uint64_t>(std::max<uint64_t>(1024, per_50ms / 1000), 65536);
  // A rate of 0 would divide by zero here. For 10,000,000 the 500,000 bytes are cut to 65536, and
  // the interval is 6,553,600 ns.
  uint64_t interval = std::max<uint64_t>(1, chunk * 1'000'000'000 / rate);
  return Pacing{.chunk = chunk, .interval = std::chrono::nanoseconds(interval)};
}

void set_header(std::vector<HeaderField>& headers, std::string_view name, std::string value) {
  // `name` is read again after the erase, so it must not view a header in this list.
  std::erase_if(headers, [&](const HeaderField& h) { return same_name(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

void apply_rate_limit_layer(HttpRequest& request) {
  std::optional<std::string> first;
  std::erase_if(request.headers, [&](HeaderField& h) {
    if (!same_name(h.first, kRateLimitHeaderName)) return false;
    if (!first) first = std::move(h.second);
    return true;
  });
  uint64_t rate = first ? parse_rate_limit(*first) : 0;
  if (rate == 0) return;
  request.pacing = pacing_for_rate(rate);
}

void apply_header_layer(HttpRequest& request, const HeaderList& extra) {
  for (const auto& [name, value] : extra) set_header(request.headers, name, value);
  // Comes after the extras, so that the fresh id replaces an x-request-id among them.
  set_header(request.headers, "x-request-id", new_request_id());
}

void apply_auth_layer(HttpRequest& request, const std::string& authorization) {
  set_header(request.headers, "authorization", authorization);
}

std::string new_request_id() {
  uint8_t b[16];
  size_t got = 0;
  // getrandom may give fewer bytes than asked for.
  while (got < sizeof b) {
    const ssize_t n = base::retry_on_eintr([&] { return getrandom(b + got, sizeof b - got, 0); });
    if (n < 0) {
      throw std::runtime_error(fmt::format("getrandom failed: errno {}", errno));
    }
    got += size_t(n);
  }
  b[6] = uint8_t((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = uint8_t((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:"
      "02x}"
      "{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

}  // namespace vorlan::upload
