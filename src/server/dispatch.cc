/*
 * Turns one request into a disposition. Params are parsed first, then a typed command is offered
 * to the actor's queue, and the receiver that comes back is wrapped in a coroutine that builds the
 * JSON answer once the reply arrives. Failures take one of two routes: those that concern the
 * single request become a failure response carrying its id, while a stopped actor becomes a
 * ServerError, found either when queueing or later inside the coroutine.
 */
#include "src/server/dispatch.h"

#include <functional>
#include <utility>

#include "src/base/async_oneshot.h"
#include "src/server/basic_requests.h"
#include "src/server/params.h"

namespace vorlan::server {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;

// With no default label, a compiler that warns about unhandled enumerators can point here when
// ParamsError grows. The return after the switch covers a value outside the listed ones.
ErrorCode code_of(ParamsError error) {
  switch (error) {
    case ParamsError::kInvalidParams:
      return ErrorCode::kInvalidParams;
    case ParamsError::kInvalidConfiguration:
      return ErrorCode::kInvalidConfiguration;
    case ParamsError::kInvalidCodebases:
      return ErrorCode::kInvalidCodebases;
  }
  return ErrorCode::kInvalidParams;
}

json tracked_json(const std::vector<manager::CodebaseSpec>& codebases) {
  // Starting from json::array() makes an empty list serialize as [] and not as null.
  json tracked = json::array();
  for (const auto& codebase : codebases) {
    // The cast sends kind as a plain number, so the enumerators' numeric values are part of the
    // wire format and renumbering them changes what clients read.
    tracked.push_back({{"codebaseUuid", codebase.codebase_uuid},
                       {"environment", codebase.environment},
                       {"kind", static_cast<uint8_t>(codebase.kind)},
                       {"path", codebase.path}});
  }
  return tracked;
}

json state_json(const std::vector<manager::CodebaseSpec>& tracked, bool within) {
  // nlohmann reads a braced list of pairs that each start with a string as an object, which is
  // what makes this {...} and not an array.
  return {{"isWithinStorageBudget", within}, {"tracked", tracked_json(tracked)}};
}

template <typename T>
using Builder = std::function<json(T&)>;

// Waits for the actor's reply and answers with the built result or the mapped code.
template <typename T>
asio::awaitable<Result<Response, ServerError>> defer_response(uint64_t id,
                                                              actor::ReplyReceiver<T> receiver,
                                                              Builder<T> build) {
  // The reply has two layers. An empty outer layer means no answer came from the actor, which ends
  // in a ServerError without a response; an error in the inner layer is the actor's own refusal
  // and goes to the client under this id. Only then is **reply a value to build from.
  auto reply = co_await base::wait_reply(receiver);
  if (!reply) co_return Err(ServerError{ServerError::Kind::kActorStopped, {}});
  if (!*reply) co_return Response::failure(id, error_code_for(reply->error()));
  co_return Response::success(id, build(**reply));
}

// Waits for the actor's flush, hands it to the uploader and waits for its cycle.
asio::awaitable<Result<Response, ServerError>> handle_flush_pending_uploads(
    uint64_t id, actor::ReplyReceiver<upload::PendingUploadFlush> receiver) {
  auto reply = co_await base::wait_reply(receiver);
  if (!reply) co_return Err(ServerError{ServerError::Kind::kActorStopped, {}});
  if (!*reply) co_return Response::failure(id, error_code_for(reply->error()));
  // The actor's reply only hands over the flush, so success must wait for the cycle as well.
  // Moving the flush into a local keeps it in the coroutine frame across the next suspension.
  upload::PendingUploadFlush flush = std::move(**reply);
  auto cycle = co_await flush.wait();
  if (!cycle) co_return Response::failure(id, error_code_for(cycle.error()));
  co_return Response::success(id, json::object());
}

// A full queue concerns only this request and is answered with kServerBusy, whereas the other
// queue error is returned as a ServerError. Callers spell out T because it cannot be deduced from
// a function or lambda passed as a Builder.
template <typename T>
Result<RequestDisposition, ServerError> queued(
    uint64_t id, Result<actor::ReplyReceiver<T>, actor::ActorQueueError> receiver,
    Builder<T> build) {
  if (!receiver) {
    if (receiver.error() == actor::ActorQueueError::kFull) {
      return Respond{Response::failure(id, ErrorCode::kServerBusy)};
    }
    return Err(ServerError{ServerError::Kind::kActorStopped, {}});
  }
  // An asio awaitable does not run until it is awaited, so nothing waits here. The receiver and
  // builder are moved into the coroutine's by-value parameters and so outlive this call.
  return Defer{defer_response<T>(id, std::move(*receiver), std::move(build))};
}

json empty_result(actor::Done&) { return json::object(); }

}  // namespace

// An upload that is already pending shares kServerBusy with a full actor queue, so a client cannot
// tell the two apart by code.
ErrorCode error_code_for(const upload::TriggerUploadError& error) {
  switch (error.kind) {
    case upload::TriggerUploadErrorKind::kAlreadyPending:
      return ErrorCode::kServerBusy;
    case upload::TriggerUploadErrorKind::kIncomplete:
    case upload::TriggerUploadErrorKind::kStopped:
      return ErrorCode::kInternalError;
  }
  return ErrorCode::kInternalError;
}

// Works in up to three steps: the actor's own kinds return at once, kService falls through to the
// service kind, and kTriggerUpload goes on to the upload overload. For example, kService with
// kTriggerUpload and kAlreadyPending ends as kServerBusy.
ErrorCode error_code_for(const SnapshotActorError& error) {
  switch (error.kind) {
    case SnapshotActorErrorKind::kAlreadyInitialized:
      return ErrorCode::kAlreadyInitialized;
    case SnapshotActorErrorKind::kNotInitialized:
      return ErrorCode::kNotInitialized;
    case SnapshotActorErrorKind::kShuttingDown:
      return ErrorCode::kShuttingDown;
    // Only this kind reaches the second switch, so error.service is read for no other listed kind.
    case SnapshotActorErrorKind::kService:
      break;
  }
  switch (error.service.kind) {
    case SnapshotServiceErrorKind::kInvalidConfiguration:
      return ErrorCode::kInvalidConfiguration;
    case SnapshotServiceErrorKind::kInvalidCodebases:
      return ErrorCode::kInvalidCodebases;
    case SnapshotServiceErrorKind::kNotReady:
      return ErrorCode::kCodebasesNotReconciled;
    case SnapshotServiceErrorKind::kCorruptUuidState:
      return ErrorCode::kCorruptUuidState;
    case SnapshotServiceErrorKind::kEnvironmentConflict:
      return ErrorCode::kCodebaseEnvironmentConflict;
    case SnapshotServiceErrorKind::kStateIo:
      return ErrorCode::kStateIo;
    case SnapshotServiceErrorKind::kSnapshotFailed:
      return ErrorCode::kSnapshotFailed;
    case SnapshotServiceErrorKind::kUploadDisabled:
      return ErrorCode::kUploadDisabled;
    case SnapshotServiceErrorKind::kTriggerUpload:
      return error_code_for(error.service.trigger);
    // These three collapse into one code, so the client learns only that something internal
    // failed.
    case SnapshotServiceErrorKind::kManager:
    case SnapshotServiceErrorKind::kBlockingTask:
    case SnapshotServiceErrorKind::kUploaderTask:
      return ErrorCode::kInternalError;
  }
  return ErrorCode::kInternalError;
}

json state_result(const SnapshotServiceState& state) {
  return {{"state", state_json(state.tracked, state.within_storage_budget)}};
}

// The reply to initialize carries just the budget flag, so the tracked list is filled in here as
// empty.
json initialize_result(bool within_storage_budget) {
  return {{"state", state_json({}, within_storage_budget)}};
}

json reconcile_result(const ReconcileCodebasesOutcome& outcome) {
  json rejected = json::array();
  for (const auto& codebase : outcome.rejected) {
    // A rejected codebase is reported by kind and path alone, without the uuid and environment
    // that tracked ones carry.
    rejected.push_back({{"kind", static_cast<uint8_t>(codebase.kind)}, {"path", codebase.path}});
  }
  return {{"rejected", std::move(rejected)},
          {"state", state_json(outcome.tracked, outcome.within_storage_budget)}};
}

Result<RequestDisposition, ServerError> handle_request(Request request,
                                                       actor::CommandSender& commands) {
  const uint64_t id = request.id;
  const std::optional<Method> method = method_from_name(request.method);
  if (!method) return Respond{Response::failure(id, ErrorCode::kUnknownMethod)};
  // The explicit return type lets the lambda's Respond convert to the Result that handle_request
  // returns.
  auto refused = [id](ParamsError e) -> Result<RequestDisposition, ServerError> {
    return Respond{Response::failure(id, code_of(e))};
  };
  // In the cases that queue a command, parsing comes first, so bad params take no queue slot and
  // get their own code even when the queue is full.
  switch (*method) {
    case Method::kPing:
    case Method::kShutdown:
      return handle_basic_request(request);
    case Method::kGetState: {
      if (auto ok = parse_empty_params(request.params); !ok) return refused(ok.error());
      return queued<SnapshotServiceState>(id, actor::try_get_state(commands), state_result);
    }
    case Method::kInitialize: {
      auto config = parse_initialize_params(request.params);
      if (!config) return refused(config.error());
      return queued<bool>(id, actor::try_initialize(commands, std::move(*config)),
                          [](bool& within) { return initialize_result(within); });
    }
    case Method::kApplyCodebaseSpecs: {
      auto desired = parse_apply_codebase_specs_params(request.params);
      if (!desired) return refused(desired.error());
      return queued<ReconcileCodebasesOutcome>(
          id, actor::try_reconcile_codebases(commands, std::move(*desired)), reconcile_result);
    }
    case Method::kSnapshot: {
      auto reason = parse_snapshot_params(request.params);
      if (!reason) return refused(reason.error());
      return queued<actor::Done>(id, actor::try_snapshot(commands, std::move(*reason)),
                                 empty_result);
    }
    case Method::kTriggerUpload: {
      auto credentials = parse_trigger_upload_params(request.params);
      if (!credentials) return refused(credentials.error());
      return queued<actor::Done>(id, actor::try_trigger_upload(commands, std::move(*credentials)),
                                 empty_result);
    }
    case Method::kFlushPendingUploads: {
      // Flushing takes the same params as triggering an upload, so a change to that parser affects
      // both methods.
      auto credentials = parse_trigger_upload_params(request.params);
      if (!credentials) return refused(credentials.error());
      // This bypasses queued because the actor's reply is a flush still to be awaited, not a value
      // to build from. The queue error handling below mirrors queued, and the two need to change
      // together.
      auto receiver = actor::try_flush_pending_uploads(commands, std::move(*credentials));
      if (!receiver) {
        if (receiver.error() == actor::ActorQueueError::kFull) {
          return Respond{Response::failure(id, ErrorCode::kServerBusy)};
        }
        return Err(ServerError{ServerError::Kind::kActorStopped, {}});
      }
      return Defer{handle_flush_pending_uploads(id, std::move(*receiver))};
    }
  }
  // Each case above returns, so this is reached only by a Method value that has no case.
  return Respond{Response::failure(id, ErrorCode::kUnknownMethod)};
}

}  // namespace vorlan::server
