// The manager's upload operations: each runs one job on the codebase's engine thread and waits
// for its reply without blocking the caller.
#include <ctime>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/base/said_once.h"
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

// How far the references are judged after staging failed with `e`, so that what lies on disk
// does not fail this upload and every later one; nothing for a failure the references cannot
// explain.
std::optional<storage::HistoryCheck> check_after(const types::Error& e) {
  // An object that the snapshots name and no store holds (a cleaner deleted its pack while the
  // program was stopped, say): every object of the head's history is judged.
  if (const auto* build = e.get<base::PackBuildError>()) {
    if (build->kind == base::PackBuildError::Kind::kObjectLookup) {
      return storage::HistoryCheck::kEveryObject;
    }
    return std::nullopt;
  }
  // A commit or root tree of the chain that cannot be read, or a mark that the chain never
  // meets: each commit of the head's history with its root tree, and where the mark lies.
  if (e.get<types::CorruptState>() != nullptr) return storage::HistoryCheck::kCommits;
  // A reference that cannot be read: the references themselves.
  if (e.get<base::Error>() != nullptr) return storage::HistoryCheck::kHead;
  return std::nullopt;
}

// The error's text with the causes of the engine error it wraps, for a line that says what is in
// the way ("another process holds the reference lock", "Is a directory").
std::string with_causes(const types::Error& e) {
  std::string text = e.message();
  const auto* engine = e.get<base::Error>();
  for (base::CausePtr cause = engine ? engine->source() : nullptr; cause; cause = cause->source()) {
    text += ": " + cause->message();
  }
  return text;
}

// What a failed upload step says on standard error, once for each cause: a flush fails alike at
// every try while the cause stands (base::say_once); a success of the step forgets it.
std::string staging_subject(const engine::Snapshotter& s) {
  return "codebase " + s.config.codebase_uuid + " staging";
}
std::string mark_subject(const engine::Snapshotter& s) {
  return "codebase " + s.config.codebase_uuid + " mark";
}

// The packfile of the snapshots not uploaded yet. What lies on disk may fail this upload and
// every later one: the references are then judged (check_after, or the whole history after a read
// found a pack damaged), and each that cannot stand goes aside, its line on standard error. A head
// whose history names an object known to be absent goes, the mark with it: nothing is left to
// upload; the next snapshot starts a new history as a start-up pass, which writes again what the
// index names and no store holds, and the next upload sends it. A mark that the head's first-parent
// history never meets goes alone: it tells nothing of what the backend holds, and this upload sends
// the head's whole history. A reference that cannot be judged (a pack that cannot be read) stays as
// it is, with its line, and the upload fails. Any other failure says why on a line of its own, once
// for its cause: the staging directory cannot be written, say, which would otherwise fail every
// flush without a word.
JobResult<std::optional<PackfileResult>> generate_packfile_or_set_aside(engine::Snapshotter& s) {
  auto generated = manager::generate_packfile(s.shadow);
  if (generated) {
    base::forget_said(staging_subject(s));
    return generated;
  }
  auto failed = [&](JobResult<std::optional<PackfileResult>> result) {
    if (result) {
      base::forget_said(staging_subject(s));
    } else {
      base::say_once(staging_subject(s),
                     fmt::format("vorlan: codebase {}: snapshots cannot be staged for upload: {}\n",
                                 s.config.codebase_uuid, with_causes(result.error())));
    }
    return result;
  };
  std::optional<storage::HistoryCheck> history = check_after(generated.error());
  // A read that found a pack damaged (an entry's bytes wrong) lets the pack go: a commit of the
  // history it held then reads as absent, and fails the walk or the commit list rather than the
  // pack's build. That is the same loss as an object missing.
  if (s.shadow.objects().packs_let_go() || s.shadow.borrow_external()->objects_lost()) {
    history = storage::HistoryCheck::kEveryObject;
  }
  if (!history) return failed(std::move(generated));
  std::optional<storage::UncheckedRef> unchecked;
  const std::vector<storage::SetAsideRef> moved = storage::set_aside_damaged_refs(
      s.shadow, s.config.ref_prefix, ::time(nullptr), &unchecked, *history);
  storage::report_set_aside(s.config.codebase_uuid, moved);
  if (unchecked) {
    storage::report_unchecked(s.config.codebase_uuid, *unchecked);
    return generated;
  }
  if (moved.empty()) return failed(std::move(generated));
  auto head = s.shadow.get_ref_target(s.config.ref_prefix + "head");
  if (!head) return failed(std::move(generated));
  if (*head) return failed(manager::generate_packfile(s.shadow));
  s.shadow_repo_lost = true;
  s.history_check_due = true;
  return std::optional<PackfileResult>();
}

// Moves the mark. A failure that is no fault of the caller's (a reference cannot be read or
// written) first has the references judged, as at the open: a head or mark that another program
// left unreadable (a symbolic reference, a directory) goes aside with its line, and the move is
// tried once more. What still fails says why on standard error, cause and all, once for its cause,
// for the upload is then tried again at every flush.
JobResult<AdvanceResult> mark_registered_or_report(engine::Snapshotter& s,
                                                   std::string_view commit) {
  auto marked = manager::mark_registered(s.shadow, commit);
  if (marked) base::forget_said(mark_subject(s));
  if (marked || marked.error().get<types::InvalidObjectId>() != nullptr) return marked;
  if (marked.error().get<base::Error>() != nullptr) {
    std::optional<storage::UncheckedRef> unchecked;
    const std::vector<storage::SetAsideRef> moved =
        storage::set_aside_damaged_refs(s.shadow, s.config.ref_prefix, ::time(nullptr), &unchecked);
    storage::report_set_aside(s.config.codebase_uuid, moved);
    if (unchecked) storage::report_unchecked(s.config.codebase_uuid, *unchecked);
    if (!moved.empty()) {
      marked = manager::mark_registered(s.shadow, commit);
      if (marked) {
        base::forget_said(mark_subject(s));
        return marked;
      }
    }
  }
  base::say_once(mark_subject(s),
                 fmt::format("vorlan: codebase {}: the upload mark cannot be moved: {}\n",
                             s.config.codebase_uuid, with_causes(marked.error())));
  return marked;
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
                                               return mark_registered_or_report(s, commit);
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
