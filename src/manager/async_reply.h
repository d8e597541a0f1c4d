// Awaiting a one-shot reply from an Asio coroutine. The engine answers on its own thread; the
// reply's completion callback only wakes the waiting coroutine through its io_context, so the
// caller's thread is never blocked and the coroutine always resumes where it was running.
//
// The wait belongs to the io_context, not to the answering thread: the suspended coroutine is
// held by a wake-up channel of its io_context (which also keeps the io_context from running out of
// work), and the callback holds nothing but a CrossThreadPoster and a weak reference to that
// channel. An answer that comes after the io_context began its destruction (the server loop has
// ended, the runtime is going) therefore finds the poster closed and wakes, resumes and frees
// nothing; the waiting coroutine goes with the io_context, on the thread that destroys it.
//
// The wait is not cut short by a cancellation of the task: the reply is awaited to its end.
//
// Threads: called from a coroutine on any Asio executor; the callback runs on the completing
// thread (an engine thread) and only posts, while the io_context is there.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <expected>
#include <memory>

#include "src/base/async_notify.h"
#include "src/base/oneshot.h"

namespace vorlan::manager {

// The reply's value, or kClosed when its sender went without answering.
template <typename T>
boost::asio::awaitable<std::expected<T, base::OneShotError>> await_reply(
    base::OneShotReceiver<T> receiver) {
  namespace asio = boost::asio;
  // Concurrent: on an executor with several threads (a thread pool), the posted wake-up may run
  // on one thread while the coroutine starts its wait on another.
  using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto executor = co_await asio::this_coro::executor;
  // Room for the one wake-up, which may be posted before the coroutine waits.
  auto wakeup = std::make_shared<Wakeup>(executor, 1);
  receiver.on_complete(
      [poster = base::CrossThreadPoster::of(executor), target = std::weak_ptr<Wakeup>(wakeup)] {
        poster.post([target] {
          if (auto w = target.lock()) (void)w->try_send(boost::system::error_code());
        });
      });
  for (;;) {
    boost::system::error_code ignored;
    // An unconnected slot: a cancellation of the task does not end this wait.
    co_await wakeup->async_receive(asio::bind_cancellation_slot(
        asio::cancellation_slot(), asio::redirect_error(asio::use_awaitable, ignored)));
    auto got = receiver.try_receive();
    if (got || got.error() == base::OneShotError::kClosed) co_return got;
  }
}

}  // namespace vorlan::manager
