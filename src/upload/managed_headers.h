// The request-header names that the backend client sets itself, so that a caller's extra
// headers may not use them: the authorisation and request-id headers, the internal rate-limit
// header, and the headers that belong to HTTP's own framing, connection handling and cookies.
// The one list serves both the check of the editor's credentials and the client's header slot.
//
// Constants and a pure function; safe from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace vorlan::upload {

// Lower-case, as header names are compared once lower-cased.
inline constexpr std::array<std::string_view, 19> kManagedHeaderNames = {
    "authorization",
    "content-type",
    "content-length",
    "content-encoding",
    "accept-encoding",
    "transfer-encoding",
    "te",
    "trailer",
    "upgrade",
    "connection",
    "keep-alive",
    "proxy-authenticate",
    "proxy-authorization",
    "host",
    "user-agent",
    "cookie",
    "set-cookie",
    "x-request-id",
    "x-quokka-codebase-snapshot-rate-limit",
};

// The internal header through which a chunk call names its pacing rate; never sent.
inline constexpr std::string_view kRateLimitHeaderName = "x-quokka-codebase-snapshot-rate-limit";

// Whether `lower_case_name` (already lower-cased) is one of the managed names.
inline bool is_managed_header_name(std::string_view lower_case_name) {
  return std::find(kManagedHeaderNames.begin(), kManagedHeaderNames.end(), lower_case_name) !=
         kManagedHeaderNames.end();
}

}  // namespace vorlan::upload
