/*
 * Turns the JSON params of editor requests into typed values, or into a bare error code. Decoders
 * that expect fields run record_fields first, which maps the object or array form onto one list of
 * pointers in declared order, then check types by index and, last, the meaning of the values. The
 * pointers refer into the caller's JSON, so they hold just while that JSON lives unchanged. A
 * malformed shape is reported ahead of a bad environment, URL or codebase kind.
 */
#include "src/server/params.h"

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/server/url.h"

namespace vorlan::server {
namespace {

using json = nlohmann::json;

struct Refused {};

// The values of a record's fields in declared order, from its object or array form; null where
// an optional field is absent. `required` fields come first in `keys`.
std::optional<std::vector<const json*>> record_fields(const json& params,
                                                      std::span<const std::string_view> keys,
                                                      size_t required) {
  // Null marks a field not seen yet. A required one left null refuses the record below, while an
  // optional one reaches the caller as null.
  std::vector<const json*> fields(keys.size(), nullptr);
  if (params.is_array()) {
    // Values can be left out from the end only, since position decides the key: five initialize
    // keys with four required accept four or five elements.
    if (params.size() < required || params.size() > keys.size()) return std::nullopt;
    for (size_t i = 0; i < params.size(); ++i) fields[i] = &params[i];
    return fields;
  }
  if (!params.is_object()) return std::nullopt;
  for (const auto& [key, value] : params.items()) {
    size_t i = 0;
    while (i < keys.size() && keys[i] != key) ++i;
    // An index that ran off the end means an unknown key. A key that differs just in case, such as
    // authid, ends here too.
    if (i == keys.size()) return std::nullopt;
    fields[i] = &value;
  }
  for (size_t i = 0; i < required; ++i) {
    if (fields[i] == nullptr) return std::nullopt;
  }
  return fields;
}

std::optional<std::string> string_of(const json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<uint8_t> byte_of(const json& value) {
  // The parser stores 1 as unsigned, but -0 as signed and 1.0 or 1e0 as floating point, so those
  // are refused although their values would fit.
  if (!value.is_number_unsigned()) return std::nullopt;
  uint64_t n = value.get<uint64_t>();
  if (n > 255) return std::nullopt;
  return static_cast<uint8_t>(n);
}

// The decoders index fields by position in these arrays, so reordering keys changes both the array
// form and what an index means.
constexpr std::array<std::string_view, 5> kInitializeKeys = {
    "authId", "codebaseUuidStatePath", "snapshotsBaseDir", "environment", "backendUrl"};
constexpr std::array<std::string_view, 1> kApplyKeys = {"codebases"};
constexpr std::array<std::string_view, 2> kDesiredCodebaseKeys = {"path", "kind"};
constexpr std::array<std::string_view, 1> kSnapshotKeys = {"reason"};
constexpr std::array<std::string_view, 2> kTriggerUploadKeys = {"authToken", "requestHeaders"};

}  // namespace

Result<void, ParamsError> parse_empty_params(const json& params) {
  if ((params.is_array() || params.is_object()) && params.empty()) return {};
  return Err(ParamsError::kInvalidParams);
}

Result<SnapshotServiceConfig, ParamsError> parse_initialize_params(const json& params) {
  auto fields = record_fields(params, kInitializeKeys, 4);
  if (!fields) return Err(ParamsError::kInvalidParams);
  // The first four pointers are non-null because record_fields was told that four are required.
  std::optional<std::string> auth_id = string_of(*(*fields)[0]);
  std::optional<std::string> state_path = string_of(*(*fields)[1]);
  std::optional<std::string> base_dir = string_of(*(*fields)[2]);
  std::optional<uint8_t> environment = byte_of(*(*fields)[3]);
  const json* url_value = (*fields)[4];
  std::optional<std::string> url_text;
  // An absent key and an explicit null both mean no URL; an empty string is still text and goes to
  // parse_url.
  if (url_value != nullptr && !url_value->is_null()) {
    url_text = string_of(*url_value);
    if (!url_text) return Err(ParamsError::kInvalidParams);
  }
  if (!auth_id || !state_path || !base_dir || !environment) {
    return Err(ParamsError::kInvalidParams);
  }
  // Reached once all types are right, so environment 0 with a numeric backendUrl gives
  // kInvalidParams, while 0 in a well-formed record gives kInvalidConfiguration.
  if (*environment < 1 || *environment > 3) return Err(ParamsError::kInvalidConfiguration);
  SnapshotServiceConfig config;
  if (url_text) {
    Result<Url, UrlError> url = parse_url(*url_text);
    if (!url) return Err(ParamsError::kInvalidConfiguration);
    config.backend_url = url->href();
  }
  config.auth_id = std::move(*auth_id);
  config.codebase_uuid_state_path = std::move(*state_path);
  config.snapshots_base_dir = std::move(*base_dir);
  config.environment = *environment;
  return config;
}

Result<std::vector<DesiredCodebase>, ParamsError> parse_apply_codebase_specs_params(
    const json& params) {
  auto fields = record_fields(params, kApplyKeys, 1);
  if (!fields || !(*fields)[0]->is_array()) return Err(ParamsError::kInvalidParams);
  struct Decoded {
    std::string path;
    uint8_t kind;
  };
  // Decoding finishes for the whole list before kinds are looked up. With kind 2 and then kind
  // "1", a single pass would stop at the 2 with kInvalidCodebases; here the string wins with
  // kInvalidParams.
  std::vector<Decoded> decoded;
  for (const json& element : *(*fields)[0]) {
    auto codebase = record_fields(element, kDesiredCodebaseKeys, 2);
    if (!codebase) return Err(ParamsError::kInvalidParams);
    std::optional<std::string> path = string_of(*(*codebase)[0]);
    std::optional<uint8_t> kind = byte_of(*(*codebase)[1]);
    if (!path || !kind) return Err(ParamsError::kInvalidParams);
    decoded.push_back({std::move(*path), *kind});
  }
  std::vector<DesiredCodebase> desired;
  desired.reserve(decoded.size());
  for (Decoded& d : decoded) {
    std::optional<manager::CodebaseKind> kind = manager::codebase_kind_from_byte(d.kind);
    if (!kind) return Err(ParamsError::kInvalidCodebases);
    desired.push_back({std::move(d.path), *kind});
  }
  return desired;
}

Result<manager::SnapshotReason, ParamsError> parse_snapshot_params(const json& params) {
  auto fields = record_fields(params, kSnapshotKeys, 1);
  if (!fields) return Err(ParamsError::kInvalidParams);
  auto reason = manager::read_snapshot_reason(*(*fields)[0]);
  if (!reason) return Err(ParamsError::kInvalidParams);
  return std::move(*reason);
}

Result<upload::UploadCredentials, ParamsError> parse_trigger_upload_params(const json& params) {
  auto fields = record_fields(params, kTriggerUploadKeys, 2);
  if (!fields) return Err(ParamsError::kInvalidParams);
  std::optional<std::string> token = string_of(*(*fields)[0]);
  const json& headers = *(*fields)[1];
  if (!token || !headers.is_object()) return Err(ParamsError::kInvalidParams);
  // Checked before the copies below, so an oversized header object costs none.
  if (headers.size() > upload::UploadCredentials::kMaxHeaders) {
    return Err(ParamsError::kInvalidParams);
  }
  std::vector<std::pair<std::string, std::string>> fields_out;
  fields_out.reserve(headers.size());
  for (const auto& [name, value] : headers.items()) {
    if (!value.is_string()) return Err(ParamsError::kInvalidParams);
    fields_out.emplace_back(name, value.get<std::string>());
  }
  // Rules on content, such as a non-empty token, are left to try_from; the reason for its refusal
  // is dropped.
  auto credentials = upload::UploadCredentials::try_from(std::move(*token), std::move(fields_out));
  if (!credentials) return Err(ParamsError::kInvalidParams);
  return std::move(*credentials);
}

}  // namespace vorlan::server
