// The layers every backend request passes between the Connect exchange and the HTTP transport,
// in this order:
// 1. rate limit: takes the internal "x-quokka-codebase-snapshot-rate-limit" header off the
//    request (every value; the first counts) and, when it names a rate, paces the body to it;
// 2. headers: sets the caller's extra headers and a fresh "x-request-id";
// 3. authorisation: sets "authorization".
// Each layer replaces every value the request had under the name it sets, in any letter case,
// so an extra header may replace one the Connect exchange set ("connect-timeout-ms").
//
// Pure functions over one request, apart from the random request id; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/upload/http_transport.h"
#include "src/upload/request_headers.h"

namespace vorlan::upload {

// The rate a rate-limit header value names, in bytes per second; 0 (no pacing) unless the value
// is an optional "+" and at least one decimal digit, nothing else, at most 2^64 - 1.
uint64_t parse_rate_limit(std::string_view value);

// Frames of 50 ms worth of data at `rate` (rate > 0), within 1 KiB and 64 KiB, one per
// chunk / rate seconds (at least 1 ns).
Pacing pacing_for_rate(uint64_t rate);

// Removes every header named `name` (ASCII case ignored) and appends `name: value`.
void set_header(std::vector<HeaderField>& headers, std::string_view name, std::string value);

void apply_rate_limit_layer(HttpRequest& request);
void apply_header_layer(HttpRequest& request, const HeaderList& extra);
void apply_auth_layer(HttpRequest& request, const std::string& authorization);

// A random version 4 UUID, hyphenated lower case (36 characters).
std::string new_request_id();

}  // namespace vorlan::upload
