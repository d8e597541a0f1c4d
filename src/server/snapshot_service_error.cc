/*
 * Builds the service errors that carry a payload and renders service and actor errors as text. A
 * factory sets the kind first and then fills the one field that belongs to it, while the other
 * fields keep their defaults. The text methods switch on the kind and read the matching field, so
 * kind and payload have to be set together. An actor error of kind kService hands both calls on to
 * the service error inside it; its other kinds have fixed texts.
 */
#include "src/server/snapshot_service_error.h"

#include <fmt/format.h>

namespace vorlan::server {

SnapshotServiceError SnapshotServiceError::state_io(base::IoError e) {
  SnapshotServiceError out{SnapshotServiceErrorKind::kStateIo};
  out.io = std::move(e);
  return out;
}

SnapshotServiceError SnapshotServiceError::manager_failed(manager::ManagerError e) {
  SnapshotServiceError out{SnapshotServiceErrorKind::kManager};
  // Copies of the error share this one immutable ManagerError through the pointer, so copying the
  // error does not copy the manager's error.
  out.manager = std::make_shared<const manager::ManagerError>(std::move(e));
  return out;
}

SnapshotServiceError SnapshotServiceError::blocking_task(std::string join_error) {
  SnapshotServiceError out{SnapshotServiceErrorKind::kBlockingTask};
  // The same field serves uploader_task(); the kind alone tells which task failed.
  out.join_error = std::move(join_error);
  return out;
}

SnapshotServiceError SnapshotServiceError::snapshot_failed(size_t count) {
  SnapshotServiceError out{SnapshotServiceErrorKind::kSnapshotFailed};
  // The count goes into the text as it is: 1 gives "snapshot failed for 1 codebase(s)".
  out.failed_codebases = count;
  return out;
}

SnapshotServiceError SnapshotServiceError::trigger_upload(upload::TriggerUploadError e) {
  SnapshotServiceError out{SnapshotServiceErrorKind::kTriggerUpload};
  out.trigger = e;
  return out;
}

SnapshotServiceError SnapshotServiceError::uploader_task(std::string join_error) {
  SnapshotServiceError out{SnapshotServiceErrorKind::kUploaderTask};
  out.join_error = std::move(join_error);
  return out;
}

std::string SnapshotServiceError::message() const {
  // There is no default case, so a compiler that checks switches over enums can point out a kind
  // added without a text.
  switch (kind) {
    case SnapshotServiceErrorKind::kInvalidConfiguration:
      return "invalid snapshot service configuration";
    case SnapshotServiceErrorKind::kInvalidCodebases:
      return "invalid desired codebases";
    case SnapshotServiceErrorKind::kNotReady:
      return "snapshot service is not ready";
    case SnapshotServiceErrorKind::kCorruptUuidState:
      return "UUID state is corrupt";
    case SnapshotServiceErrorKind::kEnvironmentConflict:
      return "codebase environment conflicts with persisted metadata";
    case SnapshotServiceErrorKind::kStateIo:
      // of(kStateIo) builds an error of this kind without an IoError; the check then gives the
      // bare prefix instead of reading an empty optional.
      return "failed to access service state: " + (io ? io->message() : std::string());
    case SnapshotServiceErrorKind::kManager:
      // The pointer is null when the error was built by of(kManager), hence the check.
      return "snapshot manager operation failed: " + (manager ? manager->message() : std::string());
    case SnapshotServiceErrorKind::kBlockingTask:
      return "blocking snapshot service task failed: " + join_error;
    case SnapshotServiceErrorKind::kSnapshotFailed:
      return fmt::format("snapshot failed for {} codebase(s)", failed_codebases);
    case SnapshotServiceErrorKind::kUploadDisabled:
      return "snapshot upload is disabled";
    case SnapshotServiceErrorKind::kTriggerUpload:
      return "failed to trigger snapshot upload: " + trigger.message();
    case SnapshotServiceErrorKind::kUploaderTask:
      return "snapshot uploader task failed: " + join_error;
  }
  // Reached only when kind holds a value outside the enumerators; the text is then empty.
  return {};
}

std::string SnapshotServiceError::debug() const {
  switch (kind) {
    case SnapshotServiceErrorKind::kInvalidConfiguration:
      return "InvalidConfiguration";
    case SnapshotServiceErrorKind::kInvalidCodebases:
      return "InvalidCodebases";
    case SnapshotServiceErrorKind::kNotReady:
      return "NotReady";
    case SnapshotServiceErrorKind::kCorruptUuidState:
      return "CorruptUuidState";
    case SnapshotServiceErrorKind::kEnvironmentConflict:
      return "EnvironmentConflict";
    case SnapshotServiceErrorKind::kStateIo:
      return fmt::format("StateIo({})", io ? io->debug() : std::string());
    case SnapshotServiceErrorKind::kManager:
      return fmt::format("Manager({})", manager ? manager->debug() : std::string());
    case SnapshotServiceErrorKind::kBlockingTask:
      // The {:?} format quotes and escapes the text: task failed: boom becomes BlockingTask("task
      // failed: boom").
      return fmt::format("BlockingTask({:?})", join_error);
    case SnapshotServiceErrorKind::kSnapshotFailed:
      return fmt::format("SnapshotFailed({})", failed_codebases);
    case SnapshotServiceErrorKind::kUploadDisabled:
      return "UploadDisabled";
    case SnapshotServiceErrorKind::kTriggerUpload:
      return fmt::format("TriggerUpload({})", trigger.debug());
    case SnapshotServiceErrorKind::kUploaderTask:
      return fmt::format("UploaderTask({:?})", join_error);
  }
  return {};
}

std::string SnapshotActorError::message() const {
  switch (kind) {
    case SnapshotActorErrorKind::kService:
      return service.message();
    case SnapshotActorErrorKind::kAlreadyInitialized:
      return "snapshot service is already initialized";
    case SnapshotActorErrorKind::kNotInitialized:
      return "snapshot service is not initialized";
    case SnapshotActorErrorKind::kShuttingDown:
      return "snapshot actor is shutting down";
  }
  return {};
}

std::string SnapshotActorError::debug() const {
  switch (kind) {
    case SnapshotActorErrorKind::kService:
      // The service's debug text is nested whole: a service that is not ready gives
      // Service(NotReady).
      return fmt::format("Service({})", service.debug());
    case SnapshotActorErrorKind::kAlreadyInitialized:
      return "AlreadyInitialized";
    case SnapshotActorErrorKind::kNotInitialized:
      return "NotInitialized";
    case SnapshotActorErrorKind::kShuttingDown:
      return "ShuttingDown";
  }
  return {};
}

}  // namespace vorlan::server
