// SnapshotService is the process's one snapshot service: the editor's configuration, the
// codebase snapshot manager that runs one engine per codebase, the uploader when a backend URL
// was given, and the codebases it tracks after the last successful reconciliation.
//
// Construction checks the configured paths (absolute, no NUL, no "..", the state file outside the
// storage root), creates the storage root, validates the codebase UUID state file and brings the
// manager up; a manager that cannot hold its storage root's lock file fails it (StateIo). A
// reconciliation checks the desired paths (absolute, no NUL, already in their rebuilt form,
// no "..", neither holding nor inside the storage root, also once symbolic links are resolved),
// binds each to its persisted codebase UUID or a new one, writes all new ones to the state file
// in one rewrite (the state file's directory locked from the read to the write, so that two
// processes sharing it keep each other's mappings), then hands the list to the manager. A
// snapshot commits every tracked codebase at once with the request's reason and counts the
// failures.
//
// Threads: created on a blocking-pool thread; every other member on the runtime's thread (the
// snapshot actor), one call at a time. Blocking work goes to the pool with owned copies.
// Ownership: owned by the actor; the manager is shared with the uploader task.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/base/trace.h"
#include "src/manager/codebase_engine.h"
#include "src/manager/codebase_snapshot_manager.h"
#include "src/server/snapshot_service_api.h"
#include "src/server/snapshot_service_error.h"
#include "src/upload/uploader_handle.h"

namespace vorlan::server {

class SnapshotService final : public SnapshotServiceApi {
 public:
  // What the program gives every service besides the editor's configuration.
  struct Environment {
    std::shared_ptr<manager::EngineOpener> opener;
    base::trace::Dispatch dispatch;
    manager::ManagerOptions manager_options = manager::ManagerOptions();
    // What runs each upload cycle of the uploader a backend URL brings up; the stand-in that
    // ends every cycle incomplete when absent.
    std::function<upload::CycleRunner(std::shared_ptr<manager::CodebaseSnapshotManager>,
                                      std::string backend_url)>
        make_cycle_runner;
    // What starts the uploader a backend URL brings up, in place of a task over
    // make_cycle_runner: the program's upload flow.
    std::function<upload::UploaderHandle(boost::asio::any_io_executor,
                                         std::shared_ptr<manager::CodebaseSnapshotManager>,
                                         std::string backend_url, base::BlockingPool& pool)>
        spawn_uploader;
  };

  // Blocking: call it on the blocking pool.
  static Result<std::unique_ptr<SnapshotService>, SnapshotServiceError> create(
      SnapshotServiceConfig config, ServiceContext context, Environment environment);

  // The factory the actor runs for "initialize"; `make_environment` runs inside it, on the pool.
  static SnapshotServiceFactory factory(std::function<Environment()> make_environment);

  ~SnapshotService() override;

  boost::asio::awaitable<Result<ReconcileCodebasesOutcome, SnapshotServiceError>>
  reconcile_codebases(std::vector<DesiredCodebase> desired) override;
  SnapshotServiceState state() const override;
  bool within_storage_budget() const override;
  boost::asio::awaitable<Result<void, SnapshotServiceError>> snapshot(
      manager::SnapshotReason reason) override;
  Result<void, SnapshotServiceError> trigger_upload(upload::UploadCredentials credentials) override;
  Result<upload::PendingUploadFlush, SnapshotServiceError> prepare_flush(
      upload::UploadCredentials credentials) override;
  boost::asio::awaitable<Result<void, SnapshotServiceError>> close() override;

  const std::shared_ptr<manager::CodebaseSnapshotManager>& manager() const { return manager_; }
  bool reconciled() const { return reconciled_; }

 private:
  struct Uploader;

  SnapshotService(SnapshotServiceConfig config, ServiceContext context,
                  std::shared_ptr<manager::CodebaseSnapshotManager> manager);

  const SnapshotServiceConfig config_;
  const ServiceContext context_;
  std::vector<manager::CodebaseSpec> specs_;
  std::shared_ptr<manager::CodebaseSnapshotManager> manager_;
  std::unique_ptr<Uploader> uploader_;  // present exactly when a backend URL is configured
  bool reconciled_ = false;
  bool closed_ = false;
};

// The checks of one reconciliation that need no state file: each desired path absolute, without
// NUL, equal to its rebuilt form, without "..", neither holding nor inside `storage_root`
// (compared as written and, where both resolve, as resolved), and no (path, kind) twice.
// Blocking (it resolves paths).
Result<void, SnapshotServiceError> check_desired_codebases(
    const std::vector<DesiredCodebase>& desired, const std::string& storage_root);

}  // namespace vorlan::server
