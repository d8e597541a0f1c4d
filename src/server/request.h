// Request is one request of the editor: its id (echoed in the response), its method name and its
// params, any JSON value. parse_request checks the envelope of a frame's body and nothing of what
// the method or params mean.
//
// The envelope is an object with exactly the keys "id", "method" and "params", once each and in
// any order, or an array of exactly those three values in that order. The id is an unsigned
// 64-bit JSON integer written without sign, fraction or exponent; the method a string; the params
// any value, null included. Only JSON whitespace may surround the value, a byte order mark and a
// NUL byte anywhere are refused, and values may nest at most kMaxRequestDepth levels, the envelope
// being the first; a deeper value is refused while it is read, before it is built. Duplicate keys
// inside the params keep the last value.
//
// Value type; parse_request is a pure function, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/base/result.h"

namespace vorlan::server {

inline constexpr size_t kMaxRequestDepth = 127;

struct Request {
  uint64_t id = 0;
  std::string method;
  nlohmann::json params;
};

// Why a body is no request: the JSON reader's description, or what the envelope lacks.
struct RequestRefused {
  std::string text;
};

Result<Request, RequestRefused> parse_request(std::string_view body);

}  // namespace vorlan::server
