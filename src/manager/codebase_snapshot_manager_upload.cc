// The manager's upload operations: each runs one job on the codebase's engine thread and waits
// for its reply without blocking the caller.
#include <ctime>
#include <type_traits>
#include <utility>

#include "src/engine/snapshotter.h"
#include "src/manager/async_reply.h"
#include "src/manager/codebase_snapshot_manager.h"
#include "src/manager/upload_staging.h"
#include "src/storage/damaged_refs.h"

namespace vorlan::manager {
namespace {

template <typename T>
using JobResult = Result<T, types::Error>;
template <typename T>
using JobReply = base::OneShotReceiver<JobResult<T>>;

// Sends `job` to the codebase's engine: its reply, or CodebaseNotFound without an engine. A job
// that is never run closes the reply. Kept apart from the waiting coroutine, so that no
// callable is built inside a coroutine frame.
template <typename T>
Result<JobReply<T>, ManagerError> send_upload_job(
    const CodebaseSnapshotManager& manager, const std::string& codebase_uuid,
    std::move_only_function<JobResult<T>(engine::Snapshotter&)> job) {
  EngineHandle engine;
  {
    const auto map = manager.codebases();
    auto it = map->find(codebase_uuid);
    if (it == map->end()) return Err(ManagerError(CodebaseNotFound{codebase_uuid}));
    engine = it->second;
  }
  auto channel = base::make_oneshot<JobResult<T>>();
  engine->run([job = std::move(job), reply = std::move(channel.first)](
                  engine::Snapshotter& s) mutable { (void)reply.send(job(s)); });
  return std::move(channel.second);
}

// The packfile of the snapshots not uploaded yet. An object that they name and no store holds (a
// cleaner deleted its pack while the program was stopped, or its entry in a pack was found
// damaged, say) would fail this upload and every later one: the head's history is then judged
// whole, and a head whose history names an object known to be absent goes aside, its line on
// standard error. Nothing is left to upload; the next snapshot starts a new history as a start-up
// pass, which writes again what the index names and no store holds, and the next upload sends it. A
// history judged whole, or one that cannot be judged, leaves the failure as it is.
JobResult<std::optional<PackfileResult>> generate_packfile_or_set_aside(engine::Snapshotter& s) {
  auto generated = manager::generate_packfile(s.shadow);
  if (generated) return generated;
  const auto* build = generated.error().get<base::PackBuildError>();
  // A read that found a pack damaged (an entry's bytes wrong) lets the pack go: a commit of the
  // history it held then reads as absent, and fails the walk or the commit list rather than the
  // pack's build. That is the same loss.
  const bool lost = s.shadow.objects().packs_let_go() || s.shadow.borrow_external()->objects_lost();
  if (!lost && (build == nullptr || build->kind != base::PackBuildError::Kind::kObjectLookup)) {
    return generated;
  }
  // A history that cannot be judged (a pack that cannot be read) stays as it is, without a line:
  // the upload is tried again after its back-off, and would say so each time.
  std::optional<storage::UncheckedRef> unchecked;
  storage::report_set_aside(
      s.config.codebase_uuid,
      storage::set_aside_damaged_refs(s.shadow, s.config.ref_prefix, ::time(nullptr), &unchecked,
                                      storage::HistoryCheck::kEveryObject));
  if (unchecked) return generated;
  auto head = s.shadow.get_ref_target(s.config.ref_prefix + "head");
  if (!head || *head) return generated;
  s.shadow_repo_lost = true;
  s.history_check_due = true;
  return std::optional<PackfileResult>();
}

// The job's value; Snapshot for its error, WorkerChannelClosed when its reply closed unanswered.
template <typename T>
boost::asio::awaitable<Result<T, ManagerError>> await_upload_job(
    Result<JobReply<T>, ManagerError> sent) {
  if (!sent) co_return Err(std::move(sent).error());
  auto answer = co_await await_reply(std::move(*sent));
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
  auto sent = send_upload_job<std::optional<PackfileResult>>(
      *this, codebase_uuid,
      [](engine::Snapshotter& s) { return generate_packfile_or_set_aside(s); });
  co_return co_await await_upload_job<std::optional<PackfileResult>>(std::move(sent));
}

boost::asio::awaitable<Result<AdvanceResult, ManagerError>>
CodebaseSnapshotManager::mark_registered(std::string codebase_uuid, std::string commit) {
  auto sent = send_upload_job<AdvanceResult>(*this, codebase_uuid,
                                             [commit = std::move(commit)](engine::Snapshotter& s) {
                                               return manager::mark_registered(s.shadow, commit);
                                             });
  co_return co_await await_upload_job<AdvanceResult>(std::move(sent));
}

boost::asio::awaitable<Result<void, ManagerError>> CodebaseSnapshotManager::cleanup_packfile(
    std::string codebase_uuid, std::string path) {
  auto sent =
      send_upload_job<void>(*this, codebase_uuid, [path = std::move(path)](engine::Snapshotter& s) {
        return manager::cleanup_packfile(s.shadow, path);
      });
  co_return co_await await_upload_job<void>(std::move(sent));
}

}  // namespace vorlan::manager
