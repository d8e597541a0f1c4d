// SnapshotServiceError is the error of the snapshot service: a refused configuration or list of
// codebases, a service not yet reconciled, a codebase UUID state file that is corrupt, conflicts
// with the configured environment or cannot be accessed, a failed manager operation or blocking
// task, a snapshot that failed for some codebases, uploads that are disabled or could not be
// triggered, and an uploader task that failed. Only its wire code leaves the process (the server
// maps it); its text reaches standard error when closing the service fails.
//
// SnapshotActorError is the error of every reply of the snapshot actor: a service error, or a
// command that came at the wrong time (a second "initialize", anything else before the first, or
// a command still queued when the actor stopped).
//
// Value types; safe to copy and to move between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "src/base/io_error.h"
#include "src/manager/manager_error.h"
#include "src/upload/trigger_upload_error.h"

namespace vorlan::server {

enum class SnapshotServiceErrorKind : uint8_t {
  kInvalidConfiguration,
  kInvalidCodebases,
  kNotReady,
  kCorruptUuidState,
  kEnvironmentConflict,
  kStateIo,
  kManager,
  kBlockingTask,
  kSnapshotFailed,
  kUploadDisabled,
  kTriggerUpload,
  kUploaderTask,
};

struct SnapshotServiceError {
  SnapshotServiceErrorKind kind = SnapshotServiceErrorKind::kInvalidConfiguration;
  std::optional<base::IoError> io;                       // kStateIo
  std::shared_ptr<const manager::ManagerError> manager;  // kManager
  std::string join_error;                                // kBlockingTask, kUploaderTask: the text
  size_t failed_codebases = 0;                           // kSnapshotFailed
  upload::TriggerUploadError trigger;                    // kTriggerUpload

  static SnapshotServiceError of(SnapshotServiceErrorKind kind) { return {kind}; }
  static SnapshotServiceError state_io(base::IoError e);
  static SnapshotServiceError manager_failed(manager::ManagerError e);
  static SnapshotServiceError blocking_task(std::string join_error);
  static SnapshotServiceError snapshot_failed(size_t count);
  static SnapshotServiceError trigger_upload(upload::TriggerUploadError e);
  static SnapshotServiceError uploader_task(std::string join_error);

  // The fixed text, placeholders filled: "invalid snapshot service configuration", ...,
  // "snapshot uploader task failed: {}".
  std::string message() const;
  // Starts with the variant name: "InvalidConfiguration", "StateIo(...)", ...
  std::string debug() const;
};

enum class SnapshotActorErrorKind : uint8_t {
  kService,
  kAlreadyInitialized,
  kNotInitialized,
  kShuttingDown,
};

struct SnapshotActorError {
  SnapshotActorErrorKind kind = SnapshotActorErrorKind::kService;
  SnapshotServiceError service;  // kService

  SnapshotActorError(SnapshotServiceError e)  // NOLINT: a service error is an actor error
      : kind(SnapshotActorErrorKind::kService), service(std::move(e)) {}
  static SnapshotActorError of(SnapshotActorErrorKind kind) {
    SnapshotActorError e(SnapshotServiceError{});
    e.kind = kind;
    return e;
  }

  // The service error's text, or "snapshot service is already initialized", "snapshot service
  // is not initialized", "snapshot actor is shutting down".
  std::string message() const;
  std::string debug() const;
};

}  // namespace vorlan::server
