// The program's engines for the manager: SnapshotterEngine is a CodebaseEngine over the engine
// handle of one codebase (its own engine thread), SnapshotterOpener starts them.
//
// Threads: every method from any thread; nothing blocks. Replies complete on the engine thread.
// Ownership: an engine ends once the last EngineHandle holding it (and every copy of its engine
// handle) is gone, after the jobs already sent have run; the opener holds no engine.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "src/base/trace.h"
#include "src/engine/async_snapshotter.h"
#include "src/ignore/user_env.h"
#include "src/manager/codebase_engine.h"

namespace vorlan::manager {

class SnapshotterEngine final : public CodebaseEngine {
 public:
  explicit SnapshotterEngine(engine::AsyncSnapshotter handle) : handle_(std::move(handle)) {}

  const std::string& root() const override { return handle_.root(); }
  bool ended() const override { return handle_.ended(); }
  // A snapshot job; with `full_scan` the pass first forgets the pending paths' shortcut and
  // scans the whole tree. A fault of the pass answers WorkerPanic with its message.
  base::OneShotReceiver<Result<engine::SnapshotResult>> snapshot(engine::SnapshotOptions options,
                                                                 bool full_scan) override;
  // An upload job (not a snapshot). A fault of the job closes whatever reply it owns.
  void run(Job job) override;
  bool send_changed_paths(std::vector<std::string> paths) override;

  const engine::AsyncSnapshotter& handle() const { return handle_; }

 private:
  engine::AsyncSnapshotter handle_;
};

class SnapshotterOpener final : public EngineOpener {
 public:
  // `dispatch` becomes each engine thread's trace dispatcher; `env` is where the ignore rules
  // find the user's global excludes file.
  explicit SnapshotterOpener(base::trace::Dispatch dispatch,
                             ignore::UserEnv env = ignore::UserEnv::current())
      : dispatch_(std::move(dispatch)), env_(std::move(env)) {}

  base::OneShotReceiver<Result<EngineHandle>> open(std::string root, SnapshotterConfig config,
                                                   engine::SnapshotOptions startup) override;

 private:
  base::trace::Dispatch dispatch_;
  ignore::UserEnv env_;
};

}  // namespace vorlan::manager
