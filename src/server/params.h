// The params of the editor's requests: one decoder per method, each followed by the checks that
// need nothing but the request. A params record is accepted as an object with exactly its keys
// (compared exactly; optional keys may be left out) or as an array of its values in declared
// order; methods without params accept only [] and {}. Integers are unsigned JSON integers up to
// 255 written without fraction or exponent; the snapshot reason is read as the manager reads it.
//
// A refusal is only its code: no diagnostic is kept, since none may be sent or logged.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/base/result.h"
#include "src/manager/snapshot_reason.h"
#include "src/server/snapshot_service_api.h"
#include "src/upload/upload_credentials.h"

namespace vorlan::server {

enum class ParamsError : uint8_t {
  kInvalidParams,         // the params do not decode, or the credentials are refused
  kInvalidConfiguration,  // "initialize": an environment other than 1 to 3, or a bad backend URL
  kInvalidCodebases,      // "apply_codebase_specs": a codebase kind that does not exist
};

// "ping", "get_state", "shutdown".
Result<void, ParamsError> parse_empty_params(const nlohmann::json& params);

// "initialize": {"authId", "codebaseUuidStatePath", "snapshotsBaseDir", "environment",
// optional "backendUrl"}. The backend URL is kept in its normalised serialisation.
Result<SnapshotServiceConfig, ParamsError> parse_initialize_params(const nlohmann::json& params);

// "apply_codebase_specs": {"codebases": [{"path", "kind"}, ...]}, in the request's order.
Result<std::vector<DesiredCodebase>, ParamsError> parse_apply_codebase_specs_params(
    const nlohmann::json& params);

// "snapshot": {"reason"}.
Result<manager::SnapshotReason, ParamsError> parse_snapshot_params(const nlohmann::json& params);

// "trigger_upload", "flush_pending_uploads": {"authToken", "requestHeaders"}, converted into the
// cycle's credentials.
Result<upload::UploadCredentials, ParamsError> parse_trigger_upload_params(
    const nlohmann::json& params);

}  // namespace vorlan::server
