#include "src/engine/worker_harness.h"

#include <algorithm>
#include <cerrno>

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "src/base/error.h"
#include "src/base/trace.h"

namespace vorlan::engine {

void WorkerDone::set() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

bool WorkerDone::is_set() const {
  std::lock_guard lock(mu_);
  return done_;
}

void WorkerDone::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
}

bool WorkerDone::wait_for(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return done_; });
}

WorkerHandle::WorkerHandle(base::NamedThread thread, std::shared_ptr<WorkerDone> done)
    : done_(std::move(done)) {
  if (thread.joinable()) thread.detach();
}

std::exception_ptr WorkerHandle::join() {
  if (done_) done_->wait();
  return nullptr;
}

std::string panic_message(const std::exception_ptr& fault) {
  return base::fault_message(fault, "unknown panic");
}

std::expected<WorkerHandle, std::error_code> spawn_worker(Lane lane, uint64_t run_id,
                                                          WorkerResultSender results,
                                                          WorkerJob job) {
  auto done = std::make_shared<WorkerDone>();
  // NamedThread takes a copyable body; the job is not, so it travels in a shared box that the
  // thread empties. A failed spawn destroys the box, and the job with it, here.
  auto box = std::make_shared<WorkerJob>(std::move(job));
  auto body = [lane, run_id, results = std::move(results), box = std::move(box), done,
               dispatch = base::trace::current_dispatch()]() mutable {
    // Set however the body ends: the engine waits for it, not for the thread.
    struct DoneGuard {
      WorkerDone& done;
      ~DoneGuard() {
        // What OpenSSL keeps for this thread goes now, not at the thread's exit, which nobody
        // waits for.
        OPENSSL_thread_stop();
        done.set();
      }
    } finish{*done};
    // Background work yields the processor to the engine thread's jobs; the threads a worker
    // starts inherit this. The step is relative, so a program started at a lower priority still
    // keeps its workers below its engine threads. A refusal only leaves the priority it had.
    const auto tid = static_cast<id_t>(::gettid());
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, tid);
    if (errno == 0) (void)::setpriority(PRIO_PROCESS, tid, std::min(19, nice + kWorkerNice));
    {
      base::trace::DefaultGuard guard(dispatch);
      WorkerResultSender own = results;
      try {
        WorkerJob run = std::move(*box);
        box.reset();
        run(std::move(results));
      } catch (...) {
        std::exception_ptr fault = std::current_exception();
        base::report_fault(base::current_thread_name(), fault);
        own(WorkerResult{
            .lane = lane,
            .run_id = run_id,
            .body = WorkerFailed{fmt::format("worker panicked: {}", panic_message(fault))}});
      }
      results = nullptr;
    }
  };
  try {
    base::NamedThread thread(worker_thread_name(lane), std::move(body));
    return WorkerHandle(std::move(thread), std::move(done));
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
}

}  // namespace vorlan::engine
