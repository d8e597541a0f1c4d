// handle_request is the server's step for one request: it answers at once (ping, an unknown
// method, refused params, a full actor queue), hands the request's command to the snapshot actor
// and defers the answer to a task that awaits the actor's reply, or asks the loop to shut down.
// The deferred tasks hold the only mapping from actor, service and upload errors to wire codes;
// no error text leaves the process with an answer.
//
// Threads: the runtime's thread; handle_request never waits. Ownership: a deferred task owns the
// request id and the reply's receiving end (the flush task also its PendingUploadFlush).
#pragma once

#include <nlohmann/json.hpp>

#include "src/server/request.h"
#include "src/server/response.h"
#include "src/server/server_error.h"
#include "src/server/server_loop.h"
#include "src/server/snapshot_command.h"
#include "src/server/snapshot_service_error.h"
#include "src/upload/trigger_upload_error.h"

namespace vorlan::server {

Result<RequestDisposition, ServerError> handle_request(Request request,
                                                       actor::CommandSender& commands);

// The wire code of an actor reply's error, and of a flushed cycle's error.
ErrorCode error_code_for(const SnapshotActorError& error);
ErrorCode error_code_for(const upload::TriggerUploadError& error);

// Result values: {"state": ...}, {"rejected": [...], "state": ...}.
nlohmann::json state_result(const SnapshotServiceState& state);
nlohmann::json initialize_result(bool within_storage_budget);
nlohmann::json reconcile_result(const ReconcileCodebasesOutcome& outcome);

}  // namespace vorlan::server
