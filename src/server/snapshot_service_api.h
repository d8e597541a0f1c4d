// SnapshotServiceApi is the snapshot actor's narrow view of the snapshot service: the operations
// the actor calls while it executes the editor's commands, and the values they exchange. The
// actor is the only caller; the service it talks to is built by a SnapshotServiceFactory on the
// runtime's blocking pool when "initialize" arrives, and closed once at shutdown.
//
// The real service and the actor's test double both implement this interface, so the actor's
// loop, its replies and its shutdown can be tested without storage, engines or an uploader.
//
// Threads: every member is called on the runtime's thread (the actor's task), one call at a
// time; a member that must block hands its work to the blocking pool with owned copies.
// Ownership: the actor owns the one service through std::unique_ptr until close() has completed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "src/base/result.h"
#include "src/manager/codebase_spec.h"
#include "src/manager/snapshot_reason.h"

namespace vorlan::base {
class BlockingPool;
}  // namespace vorlan::base

namespace vorlan::upload {
struct UploadCredentials;  // upload_credentials.h
class PendingUploadFlush;  // uploader_handle.h
}  // namespace vorlan::upload

namespace vorlan::server {

// The service's error, with its fixed texts (snapshot_service_error.h).
struct SnapshotServiceError;

// What "initialize" configures, checked as far as the request alone allows.
struct SnapshotServiceConfig {
  std::string auth_id;
  std::string codebase_uuid_state_path;
  std::string snapshots_base_dir;
  uint8_t environment = 0;  // 1, 2 or 3
  std::optional<std::string>
      backend_url;  // the serialised "http" or "https" URL; absent: no uploads

  friend bool operator==(const SnapshotServiceConfig&, const SnapshotServiceConfig&) = default;
};

// One codebase the editor wants tracked, before it is bound to a codebase UUID.
struct DesiredCodebase {
  std::string path;
  manager::CodebaseKind kind = manager::CodebaseKind::kUnspecified;

  friend bool operator==(const DesiredCodebase&, const DesiredCodebase&) = default;
};

// What "get_state" reports: the tracked codebases in the service's order, and whether the
// storage budget's last measured status is within the budget.
struct SnapshotServiceState {
  std::vector<manager::CodebaseSpec> tracked;
  bool within_storage_budget = false;
};

// The result of one reconciliation: the desired codebases now tracked and those whose engine
// failed to open, each in desired order, and the budget status read after it.
struct ReconcileCodebasesOutcome {
  std::vector<manager::CodebaseSpec> tracked;
  std::vector<manager::CodebaseSpec> rejected;
  bool within_storage_budget = false;
};

// Where a service runs: the runtime's executor (its tasks) and the blocking pool.
struct ServiceContext {
  boost::asio::any_io_executor executor;
  base::BlockingPool* pool = nullptr;
};

class SnapshotServiceApi {
 public:
  virtual ~SnapshotServiceApi() = default;

  // Binds the desired codebases to codebase UUIDs, opens the new ones, drops the undesired ones
  // and marks the service reconciled. On error nothing has changed.
  virtual boost::asio::awaitable<Result<ReconcileCodebasesOutcome, SnapshotServiceError>>
  reconcile_codebases(std::vector<DesiredCodebase> desired) = 0;

  // A copy of the tracked codebases with the budget status.
  virtual SnapshotServiceState state() const = 0;

  // The budget status alone, as read now.
  virtual bool within_storage_budget() const = 0;

  // Snapshots every tracked codebase with `reason`; fails with NotReady before the first
  // successful reconciliation, and when one or more codebases failed.
  virtual boost::asio::awaitable<Result<void, SnapshotServiceError>> snapshot(
      manager::SnapshotReason reason) = 0;

  // Queues one upload cycle of the tracked codebases without waiting for it.
  virtual Result<void, SnapshotServiceError> trigger_upload(
      upload::UploadCredentials credentials) = 0;

  // Builds a flush of the tracked codebases; the caller hands it to the uploader and waits.
  virtual Result<upload::PendingUploadFlush, SnapshotServiceError> prepare_flush(
      upload::UploadCredentials credentials) = 0;

  // Stops the uploader, the watcher, the drain thread and the engines, in this order. Called once,
  // last; reports only a failed uploader task, after everything else was stopped all the same.
  virtual boost::asio::awaitable<Result<void, SnapshotServiceError>> close() = 0;
};

// Builds the service from `config`. Runs on a thread of the blocking pool; owns its arguments.
using SnapshotServiceFactory =
    std::function<Result<std::unique_ptr<SnapshotServiceApi>, SnapshotServiceError>(
        SnapshotServiceConfig config, ServiceContext context)>;

}  // namespace vorlan::server
