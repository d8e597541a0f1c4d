// ManagerThreads is what the codebase snapshot manager runs beside its engines: the storage budget
// with its monitor thread, and the file watcher with its drain thread. It brings them up when the
// manager is built, answers the watcher and budget questions of adding, removing and committing a
// codebase, and stops them when the manager shuts down or is destroyed.
//
// Construction never fails; a part that cannot start leaves its feature degraded: without the
// monitor the budget status stays Unmeasured after the first check; without the watcher (or its
// drain thread) every commit requires full scans of all codebases.
//
// The manager holds "<storage root>/manager.lock" shared for as long as this object lives, so
// that no other process's start-up clean-up removes storage in use; when that lock cannot be
// held, storage_root_error() says why, and the owner decides whether to go on.
//
// Threads: every method may be called from any thread. The watcher's mutex serialises watch,
// unwatch and the commit's look at the watcher flags; it may be held while the sink raises
// requirements, never the other way round. The drain thread reaches the manager only through the
// sink, which it shares.
//
// Ownership: one owner, the manager; not movable. Destruction, in order: the monitor is told to
// stop (not waited for), the watcher goes (its event thread ends, the queue's sender with it), the
// drain's stop end goes, and a drain thread that shutdown() did not join is detached.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/base/file_lock.h"
#include "src/base/oneshot.h"
#include "src/base/thread.h"
#include "src/manager/batch_queue.h"
#include "src/manager/budget_monitor.h"
#include "src/manager/drain.h"
#include "src/manager/file_watcher.h"
#include "src/manager/storage_budget.h"

namespace vorlan::manager {

class ManagerThreads {
 public:
  struct Options {
    StatfsCall statfs = real_statfs;
    std::chrono::milliseconds monitor_interval = kBudgetCheckInterval;
    bool start_file_watcher = true;  // false: run as if the watcher could not be created
    InotifyOptions inotify = InotifyOptions();
    std::shared_ptr<DrainProgress> drain_progress = std::make_shared<DrainProgress>();
    std::function<void()> drain_before_wait;  // tests pause the drain with it
  };

  // `dispatch` is made current on the monitor and drain threads.
  ManagerThreads(std::string storage_root, std::shared_ptr<const DrainSink> sink,
                 base::trace::Dispatch dispatch, Options options);
  ManagerThreads(const ManagerThreads&) = delete;
  ManagerThreads& operator=(const ManagerThreads&) = delete;
  ~ManagerThreads();

  const std::shared_ptr<StorageBudgetState>& storage_budget() const { return budget_; }
  bool is_within_storage_budget() const { return budget_->status() == BudgetStatus::kWithin; }
  bool storage_budget_exceeded() const { return budget_->exceeded(); }
  bool has_file_watcher() const { return watcher_ != nullptr; }

  // A codebase was added with its engine's root: with a watcher, requires a full scan of it (its
  // first snapshot after the start-up pass rescans) and watches the root. A watch that fails turns
  // the watcher inactive for good, marks a reconciliation (uncounted), unwatches every root and
  // requires full scans of every codebase.
  void watch_added_codebase(const std::string& codebase_uuid, const std::string& root);
  // A codebase with `root` was removed: the root is unwatched unless a remaining codebase has the
  // same root. Failures are dropped.
  void unwatch_removed_root(const std::string& root);
  // The watcher checks that open every commit: without a watcher, or with an inactive one, or
  // after a reconciliation was marked (which this clears), every codebase gets a requirement.
  // After a root lost its watch, the root is tried again and each codebase of a root that may
  // have missed events since the last commit (lost, or watched again since) gets one.
  void check_watcher_before_commit();

  // The commit's barrier: with an active watcher, the reply completes once the event thread has
  // checked that every root's path still names its watched directory (one stat each; a root that
  // does not is lost, for check_watcher_before_commit to see, and its moved-away copy reports
  // nothing more), has read every event the kernel queued before this call and the drain has
  // handed every batch made of them to the engines (or raised requirements instead); it completes
  // at once or closes when the watcher or drain does not run (gone, inactive, ended, paused).
  // Without an active watcher: nullopt. Never blocks.
  std::optional<base::OneShotReceiver<std::monostate>> queued_events_delivered();

  // Unwatches every root, stops the drain thread and waits for it. A second call does nothing.
  void shutdown();

  // Why "<storage root>/manager.lock" is not held (see enter_storage_root); nothing when it is.
  const std::optional<base::Error>& storage_root_error() const { return storage_root_error_; }

  // For tests: the watcher (null without one), the budget monitor's and the drain's progress.
  FileWatcher* file_watcher_for_test() const { return watcher_.get(); }
  std::shared_ptr<const BudgetMonitor::Shared> monitor_progress() const;
  const std::shared_ptr<DrainProgress>& drain_progress() const { return drain_progress_; }

 private:
  void require_full_scan_for_all() const;
  void spawn_file_watcher(const Options& options, base::trace::Dispatch dispatch);

  const std::string storage_root_;
  const std::shared_ptr<const DrainSink> sink_;
  std::optional<base::FileLock> manager_lock_;
  std::optional<base::Error> storage_root_error_;  // set when manager_lock_ could not be taken
  std::shared_ptr<StorageBudgetState> budget_;
  std::unique_ptr<BudgetMonitor> monitor_;
  std::mutex watcher_mu_;
  std::unique_ptr<FileWatcher> watcher_;  // set only while constructing; used under watcher_mu_
  std::optional<DrainStop> drain_stop_;
  std::shared_ptr<DrainProgress> drain_progress_;
  std::mutex drain_thread_mu_;
  std::optional<base::NamedThread> drain_thread_;  // guarded by drain_thread_mu_
};

}  // namespace vorlan::manager
