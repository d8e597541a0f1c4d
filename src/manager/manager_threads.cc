/*
 * Starts and stops the work that runs beside the engines: a budget check repeated by a monitor
 * thread, and a file watcher whose batches pass through a queue to a drain thread and on to the
 * sink. Adding, removing and committing a codebase go through the watcher under its mutex, and
 * whatever the watcher may have missed becomes a full-scan requirement raised on the sink. A
 * commit first checks the watcher, and can then wait for events already queued.
 */
#include "src/manager/manager_threads.h"

#include <system_error>

#include "src/base/metrics.h"

namespace vorlan::manager {
namespace {

constexpr std::string_view kOperationalExceededMetric =
    "codebase_snapshot.client.storage_budget.operational_exceeded";

}  // namespace

// The order matters: the monitor and the drain both use budget_, so it is filled by a first check
// before either starts.
ManagerThreads::ManagerThreads(std::string storage_root, std::shared_ptr<const DrainSink> sink,
                               base::trace::Dispatch dispatch, Options options)
    : storage_root_(std::move(storage_root)),
      sink_(std::move(sink)),
      drain_progress_(options.drain_progress) {
  // The clean-up runs only while no other manager uses the storage root; ours then holds it
  // shared until this object goes.
  if (auto entered = enter_storage_root(storage_root_, options.statfs)) {
    manager_lock_ = std::move(*entered);
  } else {
    // Kept rather than thrown, so construction goes on and the owner can ask for it afterwards.
    storage_root_error_ = std::move(entered).error();
  }

  // A failed check keeps these starting values: the status is unmeasured, but the budget does not
  // count as exceeded.
  bool exceeded = false;
  BudgetStatus status = BudgetStatus::kUnmeasured;
  switch (check_operational_budget(storage_root_, options.statfs).status) {
    case OperationalStatus::kWithin:
      status = BudgetStatus::kWithin;
      break;
    case OperationalStatus::kExceeded:
      status = BudgetStatus::kExceeded;
      exceeded = true;
      base::metrics::counter(kOperationalExceededMetric);
      break;
    case OperationalStatus::kCheckFailed:
      break;
  }
  budget_ = std::make_shared<StorageBudgetState>(exceeded, status);

  try {
    monitor_ = std::make_unique<BudgetMonitor>(
        storage_root_, budget_,
        BudgetMonitor::Options{
            .interval = options.monitor_interval, .statfs = options.statfs, .dispatch = dispatch});
  } catch (const std::system_error&) {
    // No further checks for the life of the manager; a pause in force stays in force.
    budget_->set_status(BudgetStatus::kUnmeasured);
  }

  spawn_file_watcher(options, std::move(dispatch));
}

// The watcher stays in a local until the drain thread runs, so a non-null watcher_ means that both
// started.
void ManagerThreads::spawn_file_watcher(const Options& options, base::trace::Dispatch dispatch) {
  if (!options.start_file_watcher) return;
  auto [sender, receiver, stop] = make_batch_queue();
  Result<std::unique_ptr<FileWatcher>, FileWatcherError> watcher =
      FileWatcher::create(std::move(sender), options.inotify);
  if (!watcher) return;  // every commit then requires full scans
  try {
    drain_thread_ = start_drain_thread(std::move(receiver), sink_,
                                       DrainOptions{.storage_root = storage_root_,
                                                    .budget_exceeded = budget_->exceeded_flag(),
                                                    .progress = drain_progress_,
                                                    .before_wait = options.drain_before_wait,
                                                    .dispatch = std::move(dispatch)});
  } catch (const std::system_error&) {
    return;  // the watcher goes with this scope; no root is watched yet
  }
  watcher_ = std::move(*watcher);
  drain_stop_.emplace(std::move(stop));
}

ManagerThreads::~ManagerThreads() {
  monitor_.reset();
  {
    std::lock_guard lock(watcher_mu_);
    watcher_.reset();
  }
  drain_stop_.reset();
  std::lock_guard lock(drain_thread_mu_);
  // Destruction does not wait for the drain; after shutdown() the optional is empty and nothing is
  // left to detach.
  if (drain_thread_ && drain_thread_->joinable()) drain_thread_->detach();
}

void ManagerThreads::require_full_scan_for_all() const {
  // One list is held for the whole loop, so the indexes stay valid if the sink publishes another
  // meanwhile.
  const std::shared_ptr<const DrainCodebases> codebases = sink_->codebases();
  for (size_t i = 0; i < codebases->size(); ++i) sink_->require_full_scan(codebases->uuid(i));
}

void ManagerThreads::watch_added_codebase(const std::string& codebase_uuid,
                                          const std::string& root) {
  if (watcher_ == nullptr) return;
  // Raised before the watch is placed, because a watch reports only later changes; the scan covers
  // what came earlier.
  sink_->require_full_scan(codebase_uuid);
  std::lock_guard lock(watcher_mu_);
  if (watcher_->watch(root)) return;
  WatcherFlags& flags = watcher_->flags();
  flags.active.store(false);
  flags.reconciliation_required.store(true);
  watcher_->unwatch_all();
  require_full_scan_for_all();
}

void ManagerThreads::unwatch_removed_root(const std::string& root) {
  if (watcher_ == nullptr) return;
  // The caller must have taken the removed codebase out of the sink's list already, or its own
  // root would match here and stay watched.
  const std::shared_ptr<const DrainCodebases> codebases = sink_->codebases();
  for (size_t i = 0; i < codebases->size(); ++i) {
    if (same_path(codebases->root(i), root)) return;  // another kind of the same directory
  }
  std::lock_guard lock(watcher_mu_);
  (void)watcher_->unwatch(root);
}

void ManagerThreads::check_watcher_before_commit() {
  if (watcher_ == nullptr) {
    require_full_scan_for_all();
    return;
  }
  std::lock_guard lock(watcher_mu_);
  WatcherFlags& flags = watcher_->flags();
  // The exchange clears the mark in one step, so a mark set just afterwards is kept for the next
  // commit. With an inactive watcher it is not reached, and each commit requires full scans
  // anyway.
  if (!flags.active.load() || flags.reconciliation_required.exchange(false)) {
    require_full_scan_for_all();
  }
  const std::vector<std::string> missed = watcher_->rewatch_lost_roots();
  if (missed.empty()) return;
  const std::shared_ptr<const DrainCodebases> codebases = sink_->codebases();
  // Codebases may share a root, so the whole list is searched: with two codebases on one missed
  // root, both get a requirement.
  for (size_t i = 0; i < codebases->size(); ++i) {
    for (const std::string& root : missed) {
      if (same_path(codebases->root(i), root)) sink_->require_full_scan(codebases->uuid(i));
    }
  }
}

std::optional<base::OneShotReceiver<std::monostate>> ManagerThreads::queued_events_delivered() {
  if (watcher_ == nullptr || !drain_progress_) return std::nullopt;
  std::lock_guard lock(watcher_mu_);
  WatcherFlags& flags = watcher_->flags();
  if (!flags.active.load()) return std::nullopt;
  // A directory above a root renamed is seen by no watch: the root's path is looked at instead.
  watcher_->verify_root_paths();
  auto [sender, receiver] = base::make_oneshot<std::monostate>();
  // Shared: the event thread's requests are copyable. Dropped unrun, it closes the reply.
  auto done = std::make_shared<base::OneShotSender<std::monostate>>(std::move(sender));
  // The batch count is read when the request runs, not now, so it includes batches made from
  // events still queued. If 7 batches are pushed at this point and the queued events make 2 more,
  // the reply waits for 9.
  watcher_->after_queued_events([done, progress = drain_progress_, &flags] {
    progress->notify_at_batches(flags.batches_pushed.load(std::memory_order_relaxed),
                                std::move(*done));
  });
  return std::move(receiver);
}

void ManagerThreads::shutdown() {
  if (watcher_ != nullptr) {
    std::lock_guard lock(watcher_mu_);
    watcher_->unwatch_all();
  }
  if (drain_stop_) (void)drain_stop_->send();
  // Held across the join, so a concurrent second call waits until the drain has ended and then
  // finds no thread.
  std::lock_guard lock(drain_thread_mu_);
  if (drain_thread_ && drain_thread_->joinable())
    (void)drain_thread_->join();  // a fault is ignored
  drain_thread_.reset();
}

// Null when the monitor thread could not be started.
std::shared_ptr<const BudgetMonitor::Shared> ManagerThreads::monitor_progress() const {
  return monitor_ ? monitor_->progress() : nullptr;
}

}  // namespace vorlan::manager
