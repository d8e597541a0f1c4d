/*
 * Turns inotify results into path batches for the drain, or into raised flags when a change cannot
 * be forwarded. handle_event runs inside the callback that create() gives the inotify watcher,
 * while the FileWatcher methods drive that same watcher and keep the set of watched roots. Both
 * sides share one WatcherFlags. Once reconciliation_required is up, changes are no longer queued
 * and nothing here lowers it, whereas root_watch_lost is both raised and lowered here.
 */
#include "src/manager/file_watcher.h"

#include <fmt/format.h>

#include "src/base/metrics.h"

namespace vorlan::manager {
namespace {

constexpr std::string_view kReconciliationMetric =
    "codebase_snapshot.client.file_watcher.reconciliation_required";

}  // namespace

std::string FileWatcherError::message() const {
  if (paths.empty()) return error.message();
  // For paths /a and /b the text ends in about ["/a", "/b"]: the format supplies the outer quotes,
  // the join the inner ones.
  return fmt::format("{} about [\"{}\"]", error.message(), fmt::join(paths, "\", \""));
}

void require_reconciliation(std::atomic<bool>& flag, std::string_view reason) {
  // The exchange tests and sets in one step, so of several callers racing on a clear flag just one
  // counts, with its own reason.
  if (flag.exchange(true)) return;
  base::metrics::counter(kReconciliationMetric, {{"reason", std::string(reason)}});
}

void handle_event(BatchSender& sender, WatcherFlags& flags, NotifyResult result) {
  if (std::holds_alternative<NotifyError>(result)) {
    flags.active.store(false);
    require_reconciliation(flags.reconciliation_required, "watcher_error");
    return;
  }
  NotifyEvent& event = std::get<NotifyEvent>(result);
  if (event.kind == ChangeKind::kRootLost) {
    // Not a change to forward; also while a reconciliation is due, which may clear before the
    // root is watched again.
    flags.root_watch_lost.store(true);
    return;
  }
  if (event.rescan) {
    require_reconciliation(flags.reconciliation_required, "watcher_rescan");
    return;
  }
  // A full scan of every codebase is due anyway.
  if (flags.reconciliation_required.load()) return;
  if (event.kind == ChangeKind::kOther || event.paths.empty()) return;
  switch (sender.push(std::move(event.paths))) {
    case PushResult::kAccepted:
      flags.batches_pushed.fetch_add(1, std::memory_order_relaxed);
      return;
    // The batch is dropped, which the required full scan makes up for; `active` stays true because
    // the queue can have room again.
    case PushResult::kFull:
      require_reconciliation(flags.reconciliation_required, "queue_full");
      return;
    case PushResult::kDisconnected:
      flags.active.store(false);
      require_reconciliation(flags.reconciliation_required, "queue_disconnected");
      return;
  }
}

Result<std::unique_ptr<FileWatcher>, FileWatcherError> FileWatcher::create(BatchSender sender,
                                                                           InotifyOptions options) {
  // Held by both the callback and the FileWatcher, so the flags live as long as either needs them.
  auto flags = std::make_shared<WatcherFlags>();
  // std::function needs a copyable target; the sender stays unique behind the pointer.
  auto shared_sender = std::make_shared<BatchSender>(std::move(sender));
  auto watcher = InotifyWatcher::create(
      [shared_sender, flags](NotifyResult result) {
        handle_event(*shared_sender, *flags, std::move(result));
      },
      options);
  if (!watcher) return Err(FileWatcherError{.error = watcher.error(), .paths = {}});
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(*watcher), std::move(flags)));
}

FileWatcher::~FileWatcher() = default;

Result<void, FileWatcherError> FileWatcher::watch(const std::string& root) {
  Result<void, base::IoError> done = watcher_->watch(root);
  if (!done) return Err(FileWatcherError{.error = done.error(), .paths = {root}});
  watched_roots_.insert(root);
  return {};
}

Result<void, FileWatcherError> FileWatcher::unwatch(const std::string& root) {
  Result<void, base::IoError> done = watcher_->unwatch(root);
  if (!done) return Err(FileWatcherError{.error = done.error(), .paths = {root}});
  watched_roots_.erase(root);
  return {};
}

std::vector<std::string> FileWatcher::rewatch_lost_roots() {
  if (!flags_->root_watch_lost.load(std::memory_order_relaxed)) return {};
  // Cleared first: a root lost after the event thread's answer sets it again.
  flags_->root_watch_lost.store(false);
  InotifyWatcher::MissedRoots missed = watcher_->rewatch_lost_roots();
  // Only raised here, never stored as false: the event thread may have set it again since the
  // clear above.
  if (missed.still_lost) flags_->root_watch_lost.store(true);
  return std::move(missed.roots);
}

void FileWatcher::unwatch_all() {
  // Goes to the inotify watcher directly, since this class's own unwatch() would erase from the
  // set being iterated.
  for (const std::string& root : watched_roots_) (void)watcher_->unwatch(root);
  watched_roots_.clear();
}

void FileWatcher::inject(NotifyResult result) { watcher_->inject(std::move(result)); }

}  // namespace vorlan::manager
