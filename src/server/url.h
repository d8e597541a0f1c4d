// Url is an absolute "http" or "https" URL as the WHATWG URL Standard parses and serialises it:
// the form in which the editor's backend URL is accepted, normalised and kept. parse_url
// recognises any scheme but parses only these two (the special-scheme path of the standard:
// control characters and spaces trimmed at both ends, tabs and line breaks removed, "\" read as
// "/", user information, percent-decoded hosts, the IPv4 number forms, IPv6 with "::",
// lower-casing, the default port dropped, "." and ".." segments resolved, and the standard's
// percent-encode sets). libcurl's URL API follows RFC 3986 and answers many of these inputs
// differently, hence a parser of our own.
//
// One deliberate difference from the standard: a host that is not ASCII, written as Unicode or as
// percent-encoded UTF-8, is refused instead of being mapped through IDNA. An ASCII host with
// "xn--" labels is accepted as it is when each label is Punycode that decodes.
//
// Value type and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.h"

namespace vorlan::server {

struct Url {
  std::string scheme;                          // "http" or "https"
  std::string username, password;              // percent-encoded; empty when absent
  std::string host;                            // serialised: a domain, dotted IPv4, or "[...]" IPv6
  std::optional<uint16_t> port;                // none for the scheme's default port
  std::vector<std::string> path;               // segments, percent-encoded; at least one
  std::optional<std::string> query, fragment;  // percent-encoded, without "?" and "#"

  // The serialisation ("href"): scheme, "://", user information, host, port, path, query and
  // fragment.
  std::string href() const;

  friend bool operator==(const Url&, const Url&) = default;
};

enum class UrlError : uint8_t {
  kNoScheme,           // no scheme, or a relative reference
  kUnsupportedScheme,  // a scheme other than "http" and "https"
  kInvalid,            // refused by the standard's parser
  kNonAsciiHost,       // the host is not ASCII (not supported)
};

// Parses `input` as an absolute URL with no base.
Result<Url, UrlError> parse_url(std::string_view input);

}  // namespace vorlan::server
