// UploadCredentials are what one upload cycle authenticates with: the bearer token and the
// caller's extra request headers, as the editor sent them with "trigger_upload" or
// "flush_pending_uploads". Building them checks what can be checked before any request is made:
// a token is present, at least one header is named, every name is an HTTP field name (stored
// lower-case), every value is a valid header value, and no name is one the client manages itself
// (see managed_headers.h).
//
// Value type; safe to copy and to move between threads.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "src/base/result.h"

namespace vorlan::upload {

// The editor's credentials were refused; the request is answered "invalid_params" and nothing
// says why.
struct CredentialsRefused {};

struct UploadCredentials {
  // Never empty.
  std::string auth_token;
  // Lower-case names, each at most once, in the order they were first met; never empty.
  std::vector<std::pair<std::string, std::string>> headers;

  // The most header names a request may carry; a larger object is refused outright.
  static constexpr size_t kMaxHeaders = 24576;

  // `request_headers`: the members of the request's header object, as parsed. Two names that
  // differ only in letter case are one header; the later value wins.
  static Result<UploadCredentials, CredentialsRefused> try_from(
      std::string auth_token, std::vector<std::pair<std::string, std::string>> request_headers);
};

// Whether `name` is a non-empty HTTP field name (token characters only).
bool is_header_field_name(std::string_view name);
// Whether `value` holds only horizontal tab, visible ASCII, space and bytes 0x80 to 0xFF.
bool is_header_field_value(std::string_view value);

}  // namespace vorlan::upload
