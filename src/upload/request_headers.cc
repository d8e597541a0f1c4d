/*
 * Checks and builds the two values that requests read from shared slots. A header list is tested
 * name by name in lower case and moved into a slot only once it has passed. SharedSlot::store
 * tests nothing, so a list stored later needs its own call of validate_no_managed.
 */
#include "src/upload/request_headers.h"

#include <fmt/format.h>

#include <algorithm>

namespace vorlan::upload {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // unsigned char, as std::tolower is undefined for negative values other than EOF.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

Result<void, RpcError> RequestHeaders::validate_no_managed(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    std::string name_lower = lower(name);
    if (is_managed_header_name(name_lower)) {
      return Err(
          RpcError::invalid_config(fmt::format("RequestHeaders rejects managed header `{}`; see "
                                               "`RequestHeaders::MANAGED_NAMES` for the full list",
                                               name_lower)));
    }
  }
  return {};
}

Result<RequestHeaders, RpcError> RequestHeaders::create(HeaderList headers) {
  if (auto valid = validate_no_managed(headers); !valid) return Err(std::move(valid.error()));
  return RequestHeaders(std::make_shared<HeaderSlot>(std::move(headers)));
}

namespace auth {

std::string build_header(std::string_view token) {
  std::string value = fmt::format("Bearer {}", token);
  bool control = std::ranges::any_of(
      value, [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
  // One control byte costs the whole token: "a\nb" gives "Bearer ", not "Bearer ab".
  if (control) return "Bearer ";
  return value;
}

}  // namespace auth
}  // namespace vorlan::upload
