// Runtime is the asynchronous runtime of the server side: one io_context run by one thread, and a
// pool of named threads for blocking work that tasks await with run_blocking().
//
// Teardown (the destructor) first destroys the io_context with every task still pending on it,
// then drops blocking jobs not yet started and waits for those already running; their results go
// nowhere. A blocking job must therefore own everything it uses (copies, not references into a
// task). A coroutine never moves to the pool: run_blocking hands over a function, and the task
// stays on the io_context's thread.
//
// Threads that outlive the runtime (engine threads, the watcher's, the reader) may still answer a
// task after teardown. Every way another thread wakes a task goes through the io_context's
// CrossThreadPoster, which the io_context closes before it frees anything, and holds the task
// only weakly: a late answer then wakes nothing and frees nothing of the runtime. Nothing outside
// the io_context's own thread may hold its executor with outstanding work.
//
// Threads: the io_context runs on whichever thread calls run() (the main thread in the program).
// run_blocking from tasks of this io_context only; the pool's threads are named `pool_name`.
// Ownership: owned by the thread that created it; it outlives everything it runs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "src/base/async_notify.h"
#include "src/base/oneshot.h"
#include "src/base/result.h"
#include "src/base/thread.h"

namespace vorlan::base {

// How a task or a blocking job ended without a value.
struct JoinError {
  enum class Kind : uint8_t { kFailed, kCancelled };
  Kind kind = Kind::kFailed;
  std::exception_ptr fault;  // kFailed: what was thrown

  // "task failed: {}" with the fault's message, or "task was cancelled".
  std::string message() const;
};

// Threads that run blocking jobs one at a time each, started as work arrives up to `max_threads`.
class BlockingPool {
 public:
  BlockingPool(std::string name, size_t max_threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Drops queued jobs, then waits for running ones.
  ~BlockingPool();

  // Queues `job`. Throws std::system_error when no thread runs jobs and none can be started.
  void submit(std::move_only_function<void()> job);

 private:
  void work();

  const std::string name_;
  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> jobs_;  // guarded by mu_
  size_t idle_ = 0;                                   // guarded by mu_
  bool stopping_ = false;                             // guarded by mu_
  std::vector<NamedThread> threads_;                  // guarded by mu_
};

class Runtime {
 public:
  // Builds the io_context (concurrency hint 1) and an idle pool. Fails with the system error when
  // the io_context cannot be created.
  static Result<std::unique_ptr<Runtime>, std::system_error> create(std::string pool_name,
                                                                    size_t pool_threads = 8);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::io_context& context() { return *context_; }
  asio::any_io_executor executor() { return context_->get_executor(); }
  BlockingPool& pool() { return *pool_; }

 private:
  Runtime() = default;
  std::unique_ptr<BlockingPool> pool_;
  std::unique_ptr<asio::io_context> context_;
};

// Runs `fn` on the pool and resumes the calling task with its result; an exception thrown by fn
// (or a job that never ran) arrives as a JoinError. A task cancelled while waiting stops waiting
// (throwing operation_aborted); the job still runs to its end and its result is dropped.
//
// Pass `fn` as a named object (`co_await run_blocking(pool, std::move(job))`): g++ 12 destroys a
// temporary argument of a coroutine call inside a co_await expression twice.
template <typename Fn, typename R = std::invoke_result_t<Fn&>>
asio::awaitable<std::expected<R, JoinError>> run_blocking(BlockingPool& pool, Fn fn) {
  using Outcome = std::expected<R, JoinError>;
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto notify = std::make_shared<AsyncNotify>(executor);
  auto [sender, receiver] = make_oneshot<Outcome>();
  receiver.on_complete([poster = CrossThreadPoster::of(executor),
                        target = std::weak_ptr<AsyncNotify>(notify)] { poster.notify(target); });
  try {
    pool.submit([fn = std::move(fn), sender = std::move(sender)]() mutable {
      Outcome outcome;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
        } else {
          outcome = Outcome(fn());
        }
      } catch (...) {
        outcome = std::unexpected(JoinError{.fault = std::current_exception()});
      }
      (void)sender.send(std::move(outcome));
    });
  } catch (const std::system_error&) {
    co_return std::unexpected(JoinError{.fault = std::current_exception()});
  }
  for (;;) {
    auto got = receiver.try_receive();
    if (got) co_return std::move(*got);
    if (got.error() == OneShotError::kClosed) {
      co_return std::unexpected(JoinError{.kind = JoinError::Kind::kCancelled});
    }
    co_await notify->wait();
  }
}

}  // namespace vorlan::base
