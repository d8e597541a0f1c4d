// The manager's upload operations: each runs one job on the codebase's engine thread and waits
// for its reply without blocking the caller.
#include <type_traits>
#include <utility>

#include "src/engine/snapshotter.h"
#include "src/manager/async_reply.h"
#include "src/manager/codebase_snapshot_manager.h"

namespace vorlan::manager {
namespace {

// Sends `job` (a callable on the engine state giving Result<T, types::Error>) to the codebase's
// engine and returns its result: CodebaseNotFound without an engine, Snapshot for the job's
// error, WorkerChannelClosed when the job is never run or its reply is lost.
template <typename T, typename Job>
boost::asio::awaitable<Result<T, ManagerError>> run_upload_job(
    const CodebaseSnapshotManager& manager, const std::string& codebase_uuid, Job job) {
  EngineHandle engine;
  {
    const auto map = manager.codebases();
    auto it = map->find(codebase_uuid);
    if (it == map->end()) co_return Err(ManagerError(CodebaseNotFound{codebase_uuid}));
    engine = it->second;
  }
  auto [reply, receiver] = base::make_oneshot<Result<T, types::Error>>();
  engine->run([job = std::move(job), reply = std::move(reply)](engine::Snapshotter& s) mutable {
    (void)reply.send(job(s));
  });
  engine.reset();  // queued jobs run even once the engine leaves the map
  auto answer = co_await await_reply(std::move(receiver));
  if (!answer) co_return Err(ManagerError(WorkerChannelClosed{}));
  if (!*answer) co_return Err(ManagerError(std::move(*answer).error()));
  if constexpr (std::is_void_v<T>) {
    co_return Result<void, ManagerError>();
  } else {
    co_return std::move(**answer);
  }
}

}  // namespace

boost::asio::awaitable<Result<std::optional<PackfileResult>, ManagerError>>
CodebaseSnapshotManager::generate_packfile(std::string codebase_uuid) {
  co_return co_await run_upload_job<std::optional<PackfileResult>>(
      *this, codebase_uuid,
      [](engine::Snapshotter& s) { return manager::generate_packfile(s.shadow); });
}

boost::asio::awaitable<Result<AdvanceResult, ManagerError>>
CodebaseSnapshotManager::mark_registered(std::string codebase_uuid, std::string commit) {
  co_return co_await run_upload_job<AdvanceResult>(
      *this, codebase_uuid, [commit = std::move(commit)](engine::Snapshotter& s) {
        return manager::mark_registered(s.shadow, commit);
      });
}

boost::asio::awaitable<Result<void, ManagerError>> CodebaseSnapshotManager::cleanup_packfile(
    std::string codebase_uuid, std::string path) {
  co_return co_await run_upload_job<void>(*this, codebase_uuid,
                                          [path = std::move(path)](engine::Snapshotter& s) {
                                            return manager::cleanup_packfile(s.shadow, path);
                                          });
}

}  // namespace vorlan::manager
