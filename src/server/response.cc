/*
 * Encodes a response by appending to the caller's string, so bytes already there, such as the
 * space for a frame's length prefix, stay in front. The object is built in pieces: a head with id
 * and ok, then the optional members, then the closing brace. Error codes are turned into their
 * wire names by a plain switch.
 */
#include "src/server/response.h"

#include <fmt/format.h>

namespace vorlan::server {

std::string_view error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::kUnknownMethod:
      return "unknown_method";
    case ErrorCode::kInvalidParams:
      return "invalid_params";
    case ErrorCode::kAlreadyInitialized:
      return "already_initialized";
    case ErrorCode::kNotInitialized:
      return "not_initialized";
    case ErrorCode::kCodebasesNotReconciled:
      return "codebases_not_reconciled";
    case ErrorCode::kShuttingDown:
      return "shutting_down";
    case ErrorCode::kServerBusy:
      return "server_busy";
    case ErrorCode::kInvalidConfiguration:
      return "invalid_configuration";
    case ErrorCode::kInvalidCodebases:
      return "invalid_codebases";
    case ErrorCode::kCodebaseEnvironmentConflict:
      return "codebase_environment_conflict";
    case ErrorCode::kCorruptUuidState:
      return "corrupt_uuid_state";
    case ErrorCode::kStateIo:
      return "state_io";
    case ErrorCode::kSnapshotFailed:
      return "snapshot_failed";
    case ErrorCode::kUploadDisabled:
      return "upload_disabled";
    case ErrorCode::kInternalError:
      return "internal_error";
  }
  // Reached only by a value outside the enumeration, since each enumerator returns above.
  return "internal_error";
}

void encode_response(const Response& response, std::string& out) {
  // Doubled braces are fmt's escape for a literal one; id 7 with ok true gives {"id":7,"ok":true,
  // left open for the members below.
  fmt::format_to(std::back_inserter(out), "{{\"id\":{},\"ok\":{}", response.id,
                 response.ok ? "true" : "false");
  if (response.result) {
    // The library's objects are ordered maps: keys come out in ascending byte order.
    out += ",\"result\":";
    // An indent of -1 selects the compact form. If strict handling throws, `out` keeps the head
    // already appended.
    out += response.result->dump(-1, ' ', /*ensure_ascii=*/false,
                                 nlohmann::json::error_handler_t::strict);
  }
  if (response.error) {
    out += ",\"error\":\"";
    out += error_code_name(*response.error);
    out += '"';
  }
  out += '}';
}

}  // namespace vorlan::server
