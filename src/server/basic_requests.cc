/*
 * Turns a request into a disposition that the caller carries out: a reply to send, or a shutdown
 * that still carries the request's id. A method known by name but not handled here, such as
 * "snapshot", gets the same unknown-method reply as a misspelt one.
 */
#include "src/server/basic_requests.h"

#include "src/server/params.h"

namespace vorlan::server {

std::optional<Method> method_from_name(std::string_view name) {
  static constexpr std::pair<std::string_view, Method> kMethods[] = {
      {"initialize", Method::kInitialize},
      {"apply_codebase_specs", Method::kApplyCodebaseSpecs},
      {"snapshot", Method::kSnapshot},
      {"get_state", Method::kGetState},
      {"trigger_upload", Method::kTriggerUpload},
      {"flush_pending_uploads", Method::kFlushPendingUploads},
      {"ping", Method::kPing},
      {"shutdown", Method::kShutdown},
  };
  for (const auto& [text, method] : kMethods) {
    if (text == name) return method;
  }
  return std::nullopt;
}

RequestDisposition handle_basic_request(const Request& request) {
  const std::optional<Method> method = method_from_name(request.method);
  // An empty optional equals neither enumerator, so an unrecognised name falls through to the last
  // return without a check of its own.
  if (method == Method::kPing || method == Method::kShutdown) {
    if (!parse_empty_params(request.params)) {
      return Respond{Response::failure(request.id, ErrorCode::kInvalidParams)};
    }
    if (method == Method::kShutdown) return Shutdown{request.id};
    return Respond{Response::success(request.id, nlohmann::json::object())};
  }
  return Respond{Response::failure(request.id, ErrorCode::kUnknownMethod)};
}

}  // namespace vorlan::server
