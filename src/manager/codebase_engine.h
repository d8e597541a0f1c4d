// CodebaseEngine is the manager's view of one codebase's engine: the root it reported when it
// opened, whether its thread has ended, and what the manager sends it (snapshot jobs, changed
// paths, the jobs of uploads). EngineOpener starts engines. The program's implementation sits on
// the engine handle (one engine thread per codebase); tests put engines of their own in its place.
//
// Threads: every method from any thread; never blocks. Replies complete on the engine's thread.
// Ownership: shared (EngineHandle); the engine ends once the last holder lets go, after the jobs
// already sent have run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/base/oneshot.h"
#include "src/base/result.h"
#include "src/base/snapshotter_config.h"
#include "src/engine/snapshot_types.h"
#include "src/engine/snapshotter.h"

namespace vorlan::manager {

class CodebaseEngine {
 public:
  // A run-once job on the engine state; see run().
  using Job = std::move_only_function<void(engine::Snapshotter&)>;

  virtual ~CodebaseEngine() = default;

  // The root of the tree as the engine reported it at open.
  virtual const std::string& root() const = 0;
  // True only once the engine thread has ended and its state is destroyed (what it held in memory
  // flushed), so that a new engine may take over its shadow repository.
  virtual bool ended() const = 0;
  // Sends a snapshot job; with `full_scan` the job first makes the pass a full scan. The reply
  // is closed when the job cannot be delivered or never answers.
  virtual base::OneShotReceiver<Result<engine::SnapshotResult>> snapshot(
      engine::SnapshotOptions options, bool full_scan) = 0;
  // Sends a job that runs on the engine thread with exclusive use of the engine state, in the
  // order commands arrive, as no snapshot (a scan running beside it stays valid). A job that
  // cannot be delivered, or is left unrun when the engine ends, is released without running, so
  // whatever reply it owns closes.
  virtual void run(Job job) = 0;
  // Queues changed paths (relative to the root) for the next pass; false when the engine is gone.
  virtual bool send_changed_paths(std::vector<std::string> paths) = 0;
};

using EngineHandle = std::shared_ptr<CodebaseEngine>;

class EngineOpener {
 public:
  virtual ~EngineOpener() = default;
  // Starts an engine for the tree at `root` and runs its start-up pass with `startup`; the reply
  // carries the engine once that pass is done, or the error that stopped it.
  virtual base::OneShotReceiver<Result<EngineHandle>> open(std::string root,
                                                           SnapshotterConfig config,
                                                           engine::SnapshotOptions startup) = 0;
};

}  // namespace vorlan::manager
