// The snapshot actor's commands. Each carries its payload and the sending end of its own one-shot
// reply, which gets exactly one value: the command's result or a SnapshotActorError. Queueing is
// the try_* functions' job: they offer a command without waiting and hand back the reply's
// receiving end, or say why nothing was queued.
//
// Value types; a command moves from the server's task to the actor's task on one thread.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "src/base/async_channel.h"
#include "src/base/oneshot.h"
#include "src/base/result.h"
#include "src/manager/snapshot_reason.h"
#include "src/server/snapshot_service_api.h"
#include "src/server/snapshot_service_error.h"
#include "src/upload/upload_credentials.h"
#include "src/upload/uploader_handle.h"

namespace vorlan::server::actor {

template <typename T>
using Reply = base::OneShotSender<Result<T, SnapshotActorError>>;
template <typename T>
using ReplyReceiver = base::OneShotReceiver<Result<T, SnapshotActorError>>;

// Nothing, for commands whose success carries no value.
struct Done {};

struct Initialize {
  SnapshotServiceConfig config;
  Reply<bool> reply;  // within the storage budget
};
struct ReconcileCodebases {
  std::vector<DesiredCodebase> desired;
  Reply<ReconcileCodebasesOutcome> reply;
};
struct GetState {
  Reply<SnapshotServiceState> reply;
};
struct Snapshot {
  manager::SnapshotReason reason;
  Reply<Done> reply;
};
struct TriggerUpload {
  upload::UploadCredentials credentials;
  Reply<Done> reply;
};
struct FlushPendingUploads {
  upload::UploadCredentials credentials;
  Reply<upload::PendingUploadFlush> reply;
};

using SnapshotCommand = std::variant<Initialize, ReconcileCodebases, GetState, Snapshot,
                                     TriggerUpload, FlushPendingUploads>;

enum class ActorQueueError : uint8_t {
  kFull,    // no free slot: answered "server_busy"
  kClosed,  // the actor is gone: fatal
};

using CommandSender = base::ChannelSender<SnapshotCommand>;

// Offers `Command{payload..., reply}` to the actor without waiting.
template <typename T, typename Command, typename... Payload>
Result<ReplyReceiver<T>, ActorQueueError> try_queue(CommandSender& commands, Payload&&... payload) {
  auto [reply, receiver] = base::make_oneshot<Result<T, SnapshotActorError>>();
  auto sent = commands.try_send(Command{std::forward<Payload>(payload)..., std::move(reply)});
  if (!sent) {
    return Err(sent.error().kind == base::ChannelError::kFull ? ActorQueueError::kFull
                                                              : ActorQueueError::kClosed);
  }
  return std::move(receiver);
}

inline auto try_initialize(CommandSender& c, SnapshotServiceConfig config) {
  return try_queue<bool, Initialize>(c, std::move(config));
}
inline auto try_reconcile_codebases(CommandSender& c, std::vector<DesiredCodebase> desired) {
  return try_queue<ReconcileCodebasesOutcome, ReconcileCodebases>(c, std::move(desired));
}
inline auto try_get_state(CommandSender& c) { return try_queue<SnapshotServiceState, GetState>(c); }
inline auto try_snapshot(CommandSender& c, manager::SnapshotReason reason) {
  return try_queue<Done, Snapshot>(c, std::move(reason));
}
inline auto try_trigger_upload(CommandSender& c, upload::UploadCredentials credentials) {
  return try_queue<Done, TriggerUpload>(c, std::move(credentials));
}
inline auto try_flush_pending_uploads(CommandSender& c, upload::UploadCredentials credentials) {
  return try_queue<upload::PendingUploadFlush, FlushPendingUploads>(c, std::move(credentials));
}

}  // namespace vorlan::server::actor
