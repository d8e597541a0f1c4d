#include "src/manager/snapshotter_engine.h"

#include <utility>

#include "src/engine/snapshotter.h"

namespace vorlan::manager {

base::OneShotReceiver<Result<engine::SnapshotResult>> SnapshotterEngine::snapshot(
    engine::SnapshotOptions options, bool full_scan) {
  if (!full_scan) return handle_.commit(std::move(options));
  return handle_.run_answering<Result<engine::SnapshotResult>>(
      [options = std::move(options)](engine::Snapshotter& s) {
        s.needs_full_scan = true;
        return s.snapshot(options);
      },
      &engine::snapshot_fault, /*is_snapshot=*/true);
}

void SnapshotterEngine::run(Job job) {
  // The job answers through its own reply; this one is not waited for.
  (void)handle_.run<bool>(
      [job = std::move(job)](engine::Snapshotter& s) mutable {
        job(s);
        return true;
      },
      /*is_snapshot=*/false);
}

bool SnapshotterEngine::send_changed_paths(std::vector<std::string> paths) {
  return handle_.send_changed_paths(std::move(paths));
}

base::OneShotReceiver<Result<EngineHandle>> SnapshotterOpener::open(
    std::string root, SnapshotterConfig config, engine::SnapshotOptions startup) {
  auto [reply, receiver] = base::make_oneshot<Result<EngineHandle>>();
  // The engine's own reply is turned into the manager's on the engine thread. The callback holds
  // that reply until it completes (sent, or closed when the thread ended without answering,
  // which closes the manager's reply too).
  auto opened = std::make_shared<base::OneShotReceiver<Result<engine::AsyncSnapshotter>>>(
      engine::AsyncSnapshotter::start(std::move(root), std::move(config), std::move(startup),
                                      engine::EngineSetup{.dispatch = dispatch_, .env = env_}));
  opened->on_complete([opened, reply = std::move(reply)]() mutable {
    auto answered = opened->try_receive();
    if (!answered) return;
    if (!*answered) {
      (void)reply.send(std::unexpected(std::move(answered->error())));
      return;
    }
    (void)reply.send(EngineHandle(std::make_shared<SnapshotterEngine>(std::move(**answered))));
  });
  return std::move(receiver);
}

}  // namespace vorlan::manager
