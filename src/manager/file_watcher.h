// FileWatcher is the manager's recursive watch over the root of every tracked codebase. Its event
// handler, called on the inotify watcher's event thread, only filters: each change becomes one
// batch of absolute paths in the bounded batch queue for the drain thread. Whenever changes may
// have been missed (an error, lost events, a full or vanished queue) it forwards nothing more and
// raises `reconciliation_required` instead; the next snapshot commit clears it and scans every
// codebase fully. `active` turns false for good once the watcher cannot be relied on any more.
// A root whose own watch was lost raises `root_watch_lost`: until it is watched again, each commit
// asks which roots may have missed events (rewatch_lost_roots) and scans their codebases fully.
// A root whose path came to name another directory (one above it renamed) is lost once a commit
// has verify_root_paths() look.
//
// Threads: the handler runs on the event thread and never blocks or locks. watch(), unwatch(),
// unwatch_all(), rewatch_lost_roots() and verify_root_paths() are called under the manager's
// watcher mutex; all but verify_root_paths() wait for the event thread. The flags are atomics
// shared with the handler.
//
// Ownership: the manager owns the FileWatcher; destroying it stops the event thread, and the
// handler, holding the queue's only sender, goes with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/io_error.h"
#include "src/base/result.h"
#include "src/manager/batch_queue.h"
#include "src/manager/inotify_watcher.h"

namespace vorlan::manager {

struct FileWatcherError {
  base::IoError error;
  std::vector<std::string> paths;

  std::string message() const;
};

struct WatcherFlags {
  std::atomic<bool> active{true};
  std::atomic<bool> reconciliation_required{false};
  // Some root lost its watch (set by the handler) or is still not watched again (set by
  // FileWatcher::rewatch_lost_roots, which clears it otherwise).
  std::atomic<bool> root_watch_lost{false};
  // Batches the handler has put in the queue; written by the event thread only.
  std::atomic<uint64_t> batches_pushed{0};
};

// Sets `flag`; counts "codebase_snapshot.client.file_watcher.reconciliation_required" with the
// label "reason" only when the flag was clear.
void require_reconciliation(std::atomic<bool>& flag, std::string_view reason);

// The event handler: filters one result of the inotify watcher into the batch queue.
void handle_event(BatchSender& sender, WatcherFlags& flags, NotifyResult result);

class FileWatcher {
 public:
  static Result<std::unique_ptr<FileWatcher>, FileWatcherError> create(
      BatchSender sender, InotifyOptions options = InotifyOptions());
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;
  ~FileWatcher();

  // Watches every directory below `root`, returning once all are watched; the root then joins
  // watched_roots().
  Result<void, FileWatcherError> watch(const std::string& root);
  // Removes the watch of `root`; on failure the root stays in watched_roots().
  Result<void, FileWatcherError> unwatch(const std::string& root);
  // Removes every root's watch, ignoring failures, and empties watched_roots().
  void unwatch_all();

  // With `root_watch_lost` set: clears it, tries again to watch every root whose watch was lost,
  // and returns the roots whose events may have been missed since the previous call (the flag is
  // set again while one is still not watched). Without it: nothing, at the cost of one atomic load.
  std::vector<std::string> rewatch_lost_roots();

  // Has the event thread check, after what it was asked before, that every root's path still
  // names its watched directory; one that does not is lost (`root_watch_lost`). Never blocks.
  void verify_root_paths() { watcher_->verify_root_paths(); }

  const std::set<std::string>& watched_roots() const { return watched_roots_; }
  WatcherFlags& flags() const { return *flags_; }

  // Hands `result` to the event handler on the event thread; for tests.
  void inject(NotifyResult result);
  // Runs `then` on the event thread once every event queued before this call has been read and
  // handled (flags().batches_pushed then counts its batches); see
  // InotifyWatcher::after_queued_events.
  void after_queued_events(std::function<void()> then) {
    watcher_->after_queued_events(std::move(then));
  }
  // Returns once every result injected before has been handled; for tests.
  void sync() { watcher_->sync(); }
  int inotify_fd() const { return watcher_->inotify_fd(); }

 private:
  FileWatcher(std::unique_ptr<InotifyWatcher> watcher, std::shared_ptr<WatcherFlags> flags)
      : watcher_(std::move(watcher)), flags_(std::move(flags)) {}

  std::unique_ptr<InotifyWatcher> watcher_;
  std::set<std::string> watched_roots_;
  std::shared_ptr<WatcherFlags> flags_;
};

}  // namespace vorlan::manager
