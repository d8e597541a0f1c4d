// Awaiting a one-shot reply from an Asio coroutine. The engine answers on its own thread; the
// reply's completion callback posts the waiting coroutine back onto its own executor, so the
// caller's thread is never blocked and the coroutine always resumes where it was running.
//
// Threads: called from a coroutine on any Asio executor; the callback runs on the completing
// thread (an engine thread) and only posts. While a reply is awaited, the executor is kept from
// running out of work.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <expected>

#include "src/base/oneshot.h"

namespace vorlan::manager {

// The reply's value, or kClosed when its sender went without answering.
template <typename T>
boost::asio::awaitable<std::expected<T, base::OneShotError>> await_reply(
    base::OneShotReceiver<T> receiver) {
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&receiver, executor](auto handler) {
        receiver.on_complete([handler = std::move(handler), executor,
                              work = boost::asio::make_work_guard(executor)]() mutable {
          boost::asio::post(executor, std::move(handler));
        });
      },
      boost::asio::use_awaitable);
  co_return receiver.try_receive();
}

}  // namespace vorlan::manager
