// Awaiting a one-shot reply from a task, and the biased two-way wait of a task that serves a
// channel until it is told to stop.
//
// A one-shot's completion may come from any thread; the waiting task is woken through the
// io_context (CrossThreadPoster), so it always resumes on its own thread. A stop signal is a
// one-shot without value: it counts as given when sent and when its sender is dropped unsent.
//
// Threads: the awaiting task's io_context thread. Ownership: the caller keeps the receivers alive
// while it waits.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "src/base/async_channel.h"
#include "src/base/async_notify.h"
#include "src/base/oneshot.h"

namespace vorlan::base {

using StopSender = OneShotSender<std::monostate>;
using StopReceiver = OneShotReceiver<std::monostate>;
inline std::pair<StopSender, StopReceiver> make_stop_signal() {
  return make_oneshot<std::monostate>();
}

// Waits for the reply: its value, or kClosed when the sender went unsent.
template <typename T>
asio::awaitable<std::expected<T, OneShotError>> wait_reply(OneShotReceiver<T>& reply) {
  // A reply that is already there needs no wake-up.
  if (auto got = reply.try_receive(); got || got.error() == OneShotError::kClosed) co_return got;
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto notify = std::make_shared<AsyncNotify>(executor);
  reply.on_complete([poster = CrossThreadPoster::of(executor),
                     target = std::weak_ptr<AsyncNotify>(notify)] { poster.notify(target); });
  for (;;) {
    auto got = reply.try_receive();
    if (got || got.error() == OneShotError::kClosed) co_return got;
    co_await notify->wait();
  }
}

// What the biased wait found.
struct Stopped {};
struct ChannelEnded {};
template <typename T>
using BiasedPick = std::variant<Stopped, T, ChannelEnded>;

// Waits for the stop signal or the channel's next value; when both are ready, the stop signal
// wins and the value stays queued. ChannelEnded: no sender left and nothing queued.
template <typename T>
asio::awaitable<BiasedPick<T>> wait_stop_or_next(StopReceiver& stop, ChannelReceiver<T>& channel) {
  auto pick = [&]() -> std::optional<BiasedPick<T>> {
    auto stop_state = stop.try_receive();
    if (stop_state || stop_state.error() != OneShotError::kEmpty) return Stopped{};
    auto got = channel.try_receive();
    if (got) return BiasedPick<T>(std::in_place_index<1>, std::move(*got));
    if (got.error() == ChannelError::kClosed) return ChannelEnded{};
    return std::nullopt;
  };
  // Something already there is taken without arranging a wake-up.
  if (auto ready = pick()) co_return std::move(*ready);
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<AsyncNotify> notify = channel.readiness();
  stop.on_complete([poster = CrossThreadPoster::of(executor),
                    target = std::weak_ptr<AsyncNotify>(notify)] { poster.notify(target); });
  for (;;) {
    if (auto ready = pick()) co_return std::move(*ready);
    co_await notify->wait();
  }
}

}  // namespace vorlan::base
