// The methods of the editor protocol, and the requests the server answers without the snapshot
// actor: "ping" answers {} at once, "shutdown" ends the server, and a name outside the eight
// methods answers "unknown_method" without its params being looked at.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/base/result.h"
#include "src/server/request.h"
#include "src/server/response.h"
#include "src/server/server_loop.h"

namespace vorlan::server {

enum class Method : uint8_t {
  kInitialize,
  kApplyCodebaseSpecs,
  kSnapshot,
  kGetState,
  kTriggerUpload,
  kFlushPendingUploads,
  kPing,
  kShutdown,
};

// The method named exactly `name` (case-sensitive); nothing for any other text.
std::optional<Method> method_from_name(std::string_view name);

// "ping" and "shutdown" by their rules; every other request answers "unknown_method".
RequestDisposition handle_basic_request(const Request& request);

}  // namespace vorlan::server
