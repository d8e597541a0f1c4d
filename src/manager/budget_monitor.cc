/*
 * Checks a storage root's operational budget at intervals on a detached thread and publishes each
 * outcome through a shared status object. The thread owns or shares all it uses, so the monitor
 * may go while a check is running. One condition variable serves both directions: the destructor
 * wakes the thread to stop it, and the thread wakes those waiting for its progress.
 */
#include "src/manager/budget_monitor.h"

#include "src/base/metrics.h"
#include "src/base/thread.h"

namespace vorlan::manager {
namespace {

constexpr std::string_view kOperationalExceededMetric =
    "codebase_snapshot.client.storage_budget.operational_exceeded";

BudgetStatus status_of(OperationalStatus status) {
  switch (status) {
    case OperationalStatus::kWithin:
      return BudgetStatus::kWithin;
    case OperationalStatus::kExceeded:
      return BudgetStatus::kExceeded;
    case OperationalStatus::kCheckFailed:
      return BudgetStatus::kUnmeasured;
  }
  return BudgetStatus::kUnmeasured;
}

void run_monitor(const std::shared_ptr<BudgetMonitor::Shared>& shared, const std::string& root,
                 const std::shared_ptr<StorageBudgetState>& budget,
                 const BudgetMonitor::Options& options) {
  std::unique_lock lock(shared->mu);
  while (true) {
    // The predicate is tested before sleeping, so a stop set during a check ends the loop without
    // another interval. A time-out returns false and leads to a check.
    if (shared->changed.wait_for(lock, options.interval, [&] { return shared->stop; })) break;
    // Unlocked during the check, so the destructor and progress readers need not wait for it.
    lock.unlock();
    const bool was_exceeded = budget->exceeded();
    budget->set_status(status_of(check_operational_budget(root, options.statfs).status));
    // Counts only the change: clear, set, set, clear, set adds two.
    if (!was_exceeded && budget->exceeded()) {
      base::metrics::counter(kOperationalExceededMetric);
    }
    lock.lock();
    // Raised after set_status, so whoever sees n checks knows the nth outcome has been stored.
    ++shared->checks;
    shared->changed.notify_all();
  }
}

}  // namespace

BudgetMonitor::BudgetMonitor(std::string storage_root, std::shared_ptr<StorageBudgetState> budget,
                             Options options)
    : shared_(std::make_shared<Shared>()) {
  base::NamedThread thread("storage-budget-monitor",
                           [shared = shared_, root = std::move(storage_root),
                            budget = std::move(budget), options = std::move(options)] {
                             // Declared before the dispatch guard and so destroyed after it: ended
                             // is set once the loop and the guard are done.
                             struct MarkEnded {
                               const std::shared_ptr<Shared>& shared;
                               ~MarkEnded() {
                                 std::lock_guard lock(shared->mu);
                                 shared->ended = true;
                                 shared->changed.notify_all();
                               }
                             } mark{shared};
                             base::trace::DefaultGuard current(options.dispatch);
                             run_monitor(shared, root, budget, options);
                           });
  thread.detach();
}

BudgetMonitor::~BudgetMonitor() {
  std::lock_guard lock(shared_->mu);
  shared_->stop = true;
  shared_->changed.notify_all();
}

uint64_t BudgetMonitor::Shared::completed_checks() const {
  std::lock_guard lock(mu);
  return checks;
}

// A count already reached, or 0, returns true without waiting.
bool BudgetMonitor::Shared::wait_for_checks(uint64_t count,
                                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu);
  return changed.wait_for(lock, timeout, [&] { return checks >= count; });
}

bool BudgetMonitor::Shared::wait_ended(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu);
  return changed.wait_for(lock, timeout, [&] { return ended; });
}

}  // namespace vorlan::manager
