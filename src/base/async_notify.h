// The waiting underneath the asynchronous primitives: AsyncNotify lets coroutines on one
// single-threaded io_context wait until something changed, and CrossThreadPoster lets another
// thread hand work to that io_context only while it still exists.
//
// AsyncNotify: a coroutine checks its condition, then `co_await notify.wait()` suspends it until
// the next notify(); it then checks again. On one thread nothing can happen between the check and
// the suspension, so no wake-up is lost. A wait is cancellable: a task cancelled while waiting (or
// before it waits) throws boost::system::system_error with operation_aborted.
//
// CrossThreadPoster: posts a function from any thread to the io_context. Once the io_context
// begins its destruction, posting refuses and destroys the function on the posting thread, so a
// posted function must hold nothing but weak references to the loop's objects.
//
// Threads: AsyncNotify on the io_context's thread only. CrossThreadPoster from any thread.
// Ownership: AsyncNotify is owned by the primitive that uses it; the poster is shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace vorlan::base {

namespace asio = boost::asio;

class AsyncNotify {
 public:
  explicit AsyncNotify(asio::any_io_executor executor);
  AsyncNotify(const AsyncNotify&) = delete;
  AsyncNotify& operator=(const AsyncNotify&) = delete;

  // Wakes every coroutine waiting now.
  void notify();

  // Suspends until the next notify().
  asio::awaitable<void> wait();

  const asio::any_io_executor& executor() const { return executor_; }

 private:
  asio::any_io_executor executor_;
  // Holds no value: a send reaches only a coroutine waiting at that moment, and its wake-up is
  // posted to the io_context. Unlike a timer it never touches the reactor's timer queue, so a wait
  // does not re-arm the reactor's timer descriptor.
  asio::experimental::channel<void(boost::system::error_code)> wakeups_;
  uint64_t generation_ = 0;
};

class CrossThreadPoster {
 public:
  // The poster of the io_context behind `executor`.
  static CrossThreadPoster of(const asio::any_io_executor& executor);

  // Posts `fn` unless the io_context is going; returns whether it was posted.
  template <typename Fn>
  bool post(Fn fn) const {
    std::lock_guard lock(gate_->mu);
    if (!gate_->open) return false;
    asio::post(gate_->executor, std::move(fn));
    return true;
  }

  // Posts a notify() of `target`, if it still exists when the io_context runs it.
  bool notify(std::weak_ptr<AsyncNotify> target) const {
    return post([target = std::move(target)] {
      if (auto n = target.lock()) n->notify();
    });
  }

  struct Gate {
    std::mutex mu;
    bool open = true;  // guarded by mu
    asio::any_io_executor executor;
  };

 private:
  explicit CrossThreadPoster(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  std::shared_ptr<Gate> gate_;
};

}  // namespace vorlan::base
