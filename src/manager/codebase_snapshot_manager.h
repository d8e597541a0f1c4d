// CodebaseSnapshotManager keeps the set of tracked codebases, one engine per codebase UUID, and
// takes their snapshots. The snapshot service builds one when it handles "initialize" and shares
// it with the uploader.
//
// The set is reconciled with the codebases the editor wants (apply_codebase_specs): a UUID named
// twice refuses the whole list before anything changes; each new codebase gets an engine opened
// with its kind's ignore rules, which takes its start-up snapshot before the call goes on; an
// engine that fails to open leaves its codebase rejected; an engine whose thread has ended is
// treated as new and replaced; codebases no longer wanted leave the set and their engines end once
// no one holds them. A commit records the snapshot's reason in the commit message and forces a
// full scan wherever a requirement is pending (FullScanRequirements). The uploader stages packs of
// unregistered snapshots, moves the registration mark and removes staged packs through jobs on
// the codebase's engine thread; each engine's staging directory is cleared when it opens.
//
// Threads: the asynchronous operations are coroutines on the caller's Asio executor; they wait for
// engine threads without blocking it. Every other operation may be called from any thread. The
// codebase map is read without waiting for writers; the requirement table has its own lock.
//
// Ownership: shared (the service and the uploader). Destruction releases, in this order: the
// codebase map (engines end once no reader holds them), the storage root and the dispatcher, the
// budget monitor (told to stop, not waited for), the file watcher and the drain's stop end (a
// drain thread still running then ends by itself), the requirement table.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.h"
#include "src/base/snapshotter_config.h"
#include "src/base/trace.h"
#include "src/engine/snapshot_types.h"
#include "src/manager/codebase_engine.h"
#include "src/manager/codebase_map.h"
#include "src/manager/codebase_spec.h"
#include "src/manager/full_scan_requirements.h"
#include "src/manager/legacy_snapshots_dir.h"
#include "src/manager/manager_error.h"
#include "src/manager/manager_threads.h"
#include "src/manager/upload_staging.h"

namespace vorlan::manager {

// The outcome of a reconciliation, both lists in the order the codebases were given.
struct AppliedSpecs {
  std::vector<CodebaseSpec> applied;   // tracked when the call returned
  std::vector<CodebaseSpec> rejected;  // their engine failed to open
};

struct ManagerOptions {
  // The home directory whose legacy snapshots directory is removed; HOME by default.
  std::optional<std::string> home = home_from_environment();
  // The storage budget, its monitor, the file watcher and its drain.
  ManagerThreads::Options threads = ManagerThreads::Options();
};

class CodebaseSnapshotManager {
 public:
  using Codebases = CodebaseMap<EngineHandle>;

  // Brings the manager up over `storage_root` (which exists): removes the legacy directory, cleans
  // the storage up when far over budget and no other manager uses it, measures the budget, and
  // starts the budget monitor, the file watcher and its drain; it starts with no codebase.
  // `dispatch` is current while this runs, on the manager's threads and goes to every engine.
  // Never fails: a part that cannot start leaves its feature degraded (ManagerThreads).
  static std::shared_ptr<CodebaseSnapshotManager> create(std::string storage_root,
                                                         base::trace::Dispatch dispatch,
                                                         std::shared_ptr<EngineOpener> opener,
                                                         ManagerOptions options = ManagerOptions());
  // The program's manager: engines on their own threads (SnapshotterOpener) with `dispatch`.
  static std::shared_ptr<CodebaseSnapshotManager> create(std::string storage_root,
                                                         base::trace::Dispatch dispatch);

  CodebaseSnapshotManager(const CodebaseSnapshotManager&) = delete;
  CodebaseSnapshotManager& operator=(const CodebaseSnapshotManager&) = delete;
  ~CodebaseSnapshotManager();

  // Reconciles the tracked set with `codebases`; DuplicateCodebaseUuid when a UUID comes twice.
  boost::asio::awaitable<Result<AppliedSpecs, ManagerError>> apply_codebase_specs(
      std::vector<CodebaseSpec> codebases);
  // Opens the engine of one codebase and tracks it. Succeeds at once when a live engine already
  // serves the UUID; replaces an ended one. Errors: Engine (the open failed).
  boost::asio::awaitable<Result<void, ManagerError>> add_codebase(CodebaseSpec codebase);
  // Takes one snapshot of a codebase. `message` is a snapshot commit message; only its reason is
  // used ("MANUAL" when it has none). Errors: CodebaseNotFound, Engine (the pass failed),
  // WorkerChannelClosed (the engine takes no more jobs). While the storage budget is exceeded:
  // success without a pass, and every codebase's next snapshot scans fully.
  boost::asio::awaitable<Result<engine::SnapshotResult, ManagerError>> commit(
      std::string codebase_uuid, std::string message);

  // Stages the pack of the codebase's unregistered snapshots on its engine thread (see
  // manager::generate_packfile); nothing when there is nothing to upload. The caller owns the
  // staged files and removes them with cleanup_packfile. Errors: CodebaseNotFound, Snapshot (the
  // job failed), WorkerChannelClosed.
  boost::asio::awaitable<Result<std::optional<PackfileResult>, ManagerError>> generate_packfile(
      std::string codebase_uuid);
  // Moves the codebase's registration mark to `commit` (40 hexadecimal digits) on its engine
  // thread (see manager::mark_registered). Errors as generate_packfile.
  boost::asio::awaitable<Result<AdvanceResult, ManagerError>> mark_registered(
      std::string codebase_uuid, std::string commit);
  // Removes a staged pack and its index from the codebase's staging directory on its engine
  // thread (see manager::remove_packfile). Errors as generate_packfile.
  boost::asio::awaitable<Result<void, ManagerError>> cleanup_packfile(std::string codebase_uuid,
                                                                      std::string path);

  // The UUIDs of the tracked codebases, in the map's order.
  std::vector<std::string> get_codebase_uuids() const;
  std::optional<uint64_t> full_scan_requirement(std::string_view codebase_uuid) const;
  void complete_full_scan(std::string_view codebase_uuid, uint64_t generation);
  // Raises one requirement for every codebase tracked now.
  void require_full_scan_for_all();
  // Only a measured budget counts as within it.
  bool is_within_storage_budget() const;
  // The snapshots base directory the manager was built with.
  const std::string& storage_root() const { return storage_root_; }
  // Why the manager does not hold "<storage root>/manager.lock" (ManagerThreads); nothing when
  // it does.
  const std::optional<base::Error>& storage_root_error() const;

  // Unwatches every root, stops the drain thread and waits for it, then empties the codebase map
  // (engines end once no one holds them) and the requirement table. Further calls do nothing
  // more. The budget monitor runs on until the manager is destroyed.
  void shutdown();

  // The current version of the codebase map, for jobs that need a codebase's engine.
  Codebases::Version codebases() const { return snapshotters_->load(); }
  const std::shared_ptr<FullScanRequirements>& requirements() const { return requirements_; }
  // The budget flag every engine shares; set while the operational budget is exceeded.
  const base::StorageBudgetFlag& storage_budget_flag() const { return budget_flag_; }
  // The budget, watcher and drain, for tests.
  ManagerThreads& threads_for_test() const { return *threads_; }

 private:
  CodebaseSnapshotManager(std::string storage_root, base::trace::Dispatch dispatch,
                          std::shared_ptr<EngineOpener> opener,
                          ManagerThreads::Options thread_options);

  // Removes one codebase no longer wanted: out of the map, its requirement dropped.
  void remove_codebase(const std::string& codebase_uuid);

  // Declared in the order the destructor releases them.
  std::shared_ptr<Codebases> snapshotters_;
  std::string storage_root_;
  base::trace::Dispatch dispatch_;
  std::shared_ptr<EngineOpener> opener_;
  base::StorageBudgetFlag budget_flag_;
  std::unique_ptr<ManagerThreads> threads_;  // the monitor, the watcher, the drain
  std::shared_ptr<FullScanRequirements> requirements_;
};

}  // namespace vorlan::manager
