// Response is one answer to the editor, and ErrorCode the fifteen codes an answer may carry
// instead of a result. encode_response writes the body of a response frame.
//
// A body is one line without whitespace: {"id":N,"ok":B}, with ,"result":V before the closing
// brace when a result is present and ,"error":"code" when an error is. V is compact, with the keys
// of every object in ascending byte order; strings escape the quotation mark, the backslash and
// the control characters and keep every other character as UTF-8.
//
// Value types; encode_response is a pure function, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorlan::server {

enum class ErrorCode : uint8_t {
  kUnknownMethod,
  kInvalidParams,
  kAlreadyInitialized,
  kNotInitialized,
  kCodebasesNotReconciled,
  kShuttingDown,
  kServerBusy,
  kInvalidConfiguration,
  kInvalidCodebases,
  kCodebaseEnvironmentConflict,
  kCorruptUuidState,
  kStateIo,
  kSnapshotFailed,
  kUploadDisabled,
  kInternalError,
};

// The code's name on the wire: "unknown_method", "invalid_params", ...
std::string_view error_code_name(ErrorCode code);

struct Response {
  uint64_t id = 0;
  bool ok = false;
  std::optional<nlohmann::json> result;
  std::optional<ErrorCode> error;

  static Response success(uint64_t id, nlohmann::json result) {
    return Response{id, true, std::move(result), std::nullopt};
  }
  static Response failure(uint64_t id, ErrorCode code) {
    return Response{id, false, std::nullopt, code};
  }
};

// Appends the encoded body to `out`. Throws nlohmann::json::type_error when a string of the
// result is not valid UTF-8.
void encode_response(const Response& response, std::string& out);

}  // namespace vorlan::server
