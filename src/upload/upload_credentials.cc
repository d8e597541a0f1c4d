/*
 * Builds the credentials of an upload cycle from a raw token and header list, or refuses them
 * whole. Presence and count are checked first, then one pass validates, lower-cases and merges the
 * headers, and a last pass compares the stored names with the managed ones. Names must be
 * lower-cased before they are merged and compared.
 */
#include "src/upload/upload_credentials.h"

#include <algorithm>
#include <unordered_map>

#include "src/upload/managed_headers.h"

namespace vorlan::upload {
namespace {

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_header_field_name(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); });
}

bool is_header_field_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up are negative and would fail the 0x20 test without
    // this cast.
    unsigned char c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

Result<UploadCredentials, CredentialsRefused> UploadCredentials::try_from(
    std::string auth_token, std::vector<std::pair<std::string, std::string>> request_headers) {
  // The count is taken before names are merged, so two spellings of one name count twice towards
  // the limit.
  if (auth_token.empty() || request_headers.empty() || request_headers.size() > kMaxHeaders) {
    return Err(CredentialsRefused{});
  }
  UploadCredentials out;
  out.auth_token = std::move(auth_token);
  out.headers.reserve(request_headers.size());
  std::unordered_map<std::string, size_t> position;  // lower-case name -> index in out.headers
  for (auto& [name, value] : request_headers) {
    if (!is_header_field_name(name) || !is_header_field_value(value)) {
      return Err(CredentialsRefused{});
    }
    std::transform(name.begin(), name.end(), name.begin(), [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    // The map takes a copy of the name, which leaves the original for the move below. The size
    // before the append is the index the new entry will get.
    auto [at, added] = position.try_emplace(name, out.headers.size());
    if (added) {
      out.headers.emplace_back(std::move(name), std::move(value));
    } else {
      // A repeated name keeps its first place and takes the later value.
      out.headers[at->second].second = std::move(value);
    }
  }
  for (const auto& field : out.headers) {
    if (is_managed_header_name(field.first)) return Err(CredentialsRefused{});
  }
  return out;
}

}  // namespace vorlan::upload
