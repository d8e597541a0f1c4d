// The drain loop, body of the thread "file-watcher-drain": it empties the watcher's batch queue,
// collapses up to 1,024 batches at a time into one set of changed paths, finds the codebase roots
// each path lies under, and sends each affected codebase one batch of root-relative paths. Where
// it cannot deliver (the storage budget is exceeded, an engine is gone, a fault while routing,
// the queue's sender is gone), it raises full-scan requirements instead.
//
// Threads: the loop runs on its own thread; it reads the codebase map through the sink's
// lock-free snapshots and the budget flag atomically, and holds no lock while it waits. It ends
// on the stop message, when the stop end is released, or when the sender is gone.
//
// Ownership: the thread holds the receiving end, a reference to the sink and copies of the rest.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/base/oneshot.h"
#include "src/base/snapshotter_config.h"
#include "src/base/thread.h"
#include "src/base/trace.h"
#include "src/manager/batch_queue.h"

namespace vorlan::manager {

inline constexpr size_t kMaxBatchesPerIteration = 1024;

// One version of the codebase map, as the drain sees it.
class DrainCodebases {
 public:
  virtual ~DrainCodebases() = default;
  virtual size_t size() const = 0;
  virtual const std::string& uuid(size_t i) const = 0;
  // The root path the codebase's engine reports.
  virtual const std::string& root(size_t i) const = 0;
  // Queues changed paths (relative to the root, "/"-separated) on codebase i's engine; false
  // when the engine is gone. Never waits.
  virtual bool send_changed_paths(size_t i, std::vector<std::string> paths) const = 0;
};

// What the drain needs of the manager; called from the drain thread only.
class DrainSink {
 public:
  virtual ~DrainSink() = default;
  // The current codebase map, taken without a lock.
  virtual std::shared_ptr<const DrainCodebases> codebases() const = 0;
  virtual void require_full_scan(const std::string& uuid) const = 0;
};

// Counts what the drain has finished; commits and tests wait on it instead of sleeping.
class DrainProgress {
 public:
  // Answers `done` once at least `count` batches have been handled, or at once when the drain
  // has ended or waits in its test pause (so that no one waits for a drain that does not run);
  // `done` closes unanswered should this object go first. Never blocks.
  void notify_at_batches(uint64_t count, base::OneShotSender<std::monostate> done);
  void add_batches(uint64_t count);
  uint64_t batches() const;
  // Waits until at least `count` batches have been handled, or the time-out passed.
  bool wait_for_batches(uint64_t count, std::chrono::milliseconds timeout) const;
  void mark_ended();
  // Waits until the drain loop has returned, or the time-out passed.
  bool wait_ended(std::chrono::milliseconds timeout) const;
  // Whether the drain sits in its test pause (DrainOptions::before_wait).
  void set_paused(bool paused);

 private:
  struct Waiter {
    uint64_t count;
    base::OneShotSender<std::monostate> done;
  };
  // Takes the waiters that need wait no longer; called under mu_, answered outside it.
  std::vector<Waiter> take_released();

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  uint64_t batches_ = 0;         // guarded by mu_
  bool ended_ = false;           // guarded by mu_
  bool paused_ = false;          // guarded by mu_
  std::vector<Waiter> waiters_;  // guarded by mu_
};

struct DrainOptions {
  std::string storage_root;
  base::StorageBudgetFlag budget_exceeded;
  std::shared_ptr<DrainProgress> progress;  // optional
  // Called before each wait on the queue; tests pause the drain with it.
  std::function<void()> before_wait;
  base::trace::Dispatch dispatch = nullptr;  // made current on the drain thread
};

// Which codebases get which relative paths: for each path not inside the storage root and without
// a ".." component, every codebase whose root is the path or one of its ancestors (compared
// component by component) gets the path relative to that root; a change of the root directory
// itself is not forwarded. Returns one list per codebase index, empty for those that get nothing.
std::vector<std::vector<std::string>> route_changed_paths(const std::vector<std::string>& paths,
                                                          const DrainCodebases& codebases,
                                                          const std::string& storage_root);

// Whether two paths name the same place component by component ("/w//x/" is "/w/x").
bool same_path(std::string_view a, std::string_view b);

void run_drain(BatchReceiver& receiver, const DrainSink& sink, const DrainOptions& options);

// Starts the thread "file-watcher-drain" running run_drain. Throws std::system_error when it
// cannot be started.
base::NamedThread start_drain_thread(BatchReceiver receiver, std::shared_ptr<const DrainSink> sink,
                                     DrainOptions options);

}  // namespace vorlan::manager
