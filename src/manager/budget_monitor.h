// BudgetMonitor runs the thread "storage-budget-monitor": every `interval` (300 s, measured on the
// monotonic clock, the first one after the start) it checks the operational budget of the storage
// root and stores the outcome in the shared StorageBudgetState; a check that turns the exceeded
// flag from clear to set counts "codebase_snapshot.client.storage_budget.operational_exceeded".
//
// Threads: the monitor thread waits on a condition variable with a stop flag, never polling.
// Destroying the BudgetMonitor sets the flag and wakes the thread without waiting for it: the
// thread is detached and ends on its own, at once or after the check it is running.
//
// Ownership: one owner (the manager); not movable. The thread holds its own references to the
// budget state and to the state it shares with this object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "src/base/trace.h"
#include "src/manager/storage_budget.h"

namespace vorlan::manager {

inline constexpr std::chrono::seconds kBudgetCheckInterval{300};

class BudgetMonitor {
 public:
  struct Options {
    std::chrono::milliseconds interval = kBudgetCheckInterval;
    StatfsCall statfs = real_statfs;
    base::trace::Dispatch dispatch = nullptr;  // made current on the thread
  };

  // Starts the thread. Throws std::system_error when it cannot be started.
  BudgetMonitor(std::string storage_root, std::shared_ptr<StorageBudgetState> budget,
                Options options);
  BudgetMonitor(const BudgetMonitor&) = delete;
  BudgetMonitor& operator=(const BudgetMonitor&) = delete;
  ~BudgetMonitor();

  // What the thread shares with this object; tests keep it to watch the thread's progress, also
  // after the monitor is gone.
  struct Shared {
    // The number of checks completed so far.
    uint64_t completed_checks() const;
    // Waits until `count` checks have been completed, or the time-out passed; returns whether
    // they have.
    bool wait_for_checks(uint64_t count, std::chrono::milliseconds timeout) const;
    // Waits until the thread has ended, or the time-out passed.
    bool wait_ended(std::chrono::milliseconds timeout) const;

    mutable std::mutex mu;
    mutable std::condition_variable changed;
    bool stop = false;    // guarded by mu
    bool ended = false;   // guarded by mu
    uint64_t checks = 0;  // guarded by mu
  };
  std::shared_ptr<const Shared> progress() const { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace vorlan::manager
