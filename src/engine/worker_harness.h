// The harness of every lane worker: it starts the worker's named thread ("jor-snapshot-{lane}")
// at a lower scheduling priority, hands it the launching thread's trace dispatcher, turns an
// internal fault of the worker into an ordinary `WorkerFailed` result ("worker panicked: {}")
// after reporting it on standard error, and sets the worker's finished flag as the very last
// thing the thread does, once everything the job owned (its result senders, a repack's
// maintenance lease) is gone.
//
// WorkerHandle is what the engine thread keeps of a launched worker: its finished flag. The
// thread itself runs detached from the start: the process may end while an engine thread still
// holds the handle of a worker that has finished (nobody waits for an engine thread to end), and
// a thread left unjoined then would be a leak. The engine checks the flag (watchdog, shutdown)
// and then waits for it (join), or drops the handle and lets the worker run on.
//
// Threads: spawn_worker and WorkerHandle on the engine thread; the flag is set on the worker's
// thread and may be read or waited for from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "src/base/result.h"
#include "src/base/thread.h"
#include "src/engine/lane.h"

namespace vorlan::engine {

// Set once, when a worker thread has done everything but return.
class WorkerDone {
 public:
  void set();
  bool is_set() const;
  void wait() const;
  // Waits at most `timeout` for the flag; true once it is set.
  bool wait_for(std::chrono::nanoseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
};

class WorkerHandle {
 public:
  WorkerHandle() = default;
  // A handle over `thread`, whose body sets `done` last; the thread is detached here. A handle
  // without a thread (tests of the policy) is finished when `done` is.
  WorkerHandle(base::NamedThread thread, std::shared_ptr<WorkerDone> done);
  WorkerHandle(WorkerHandle&&) noexcept = default;
  WorkerHandle& operator=(WorkerHandle&&) noexcept = default;
  ~WorkerHandle() = default;

  bool finished() const { return !done_ || done_->is_set(); }
  const std::shared_ptr<WorkerDone>& done() const { return done_; }
  // Waits until the worker has done everything but return; after that its thread touches nothing
  // the engine owns. A fault of the job reached the engine as a result, so there is none here:
  // always null.
  std::exception_ptr join();

 private:
  std::shared_ptr<WorkerDone> done_;
};

// How much nicer than its engine thread every worker thread runs (and the threads it starts):
// background work gives way to the engine thread's jobs, so a snapshot never waits for a scan or a
// repack.
inline constexpr int kWorkerNice = 10;

// The work of one launch, run once on the worker thread with the engine's inbox.
using WorkerJob = std::move_only_function<void(WorkerResultSender)>;

// The text of a caught fault: what() of a standard exception, else "unknown panic".
std::string panic_message(const std::exception_ptr& fault);

// Starts the thread "jor-snapshot-{lane}" running `job`. When the thread cannot be started the
// job (and whatever it owns) is dropped and the operating system's error is returned.
std::expected<WorkerHandle, std::error_code> spawn_worker(Lane lane, uint64_t run_id,
                                                          WorkerResultSender results,
                                                          WorkerJob job);

}  // namespace vorlan::engine
