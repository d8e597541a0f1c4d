// CancellationToken tells the tasks of one single-threaded io_context that the work they belong
// to is to stop: cancel() fires it once and for good, every copy sees it, and wait() suspends a
// task until it has fired. race_cancellation() runs one operation against a token, the token
// first on every wake-up: a token that fired before the race starts means the operation never
// runs, and an operation that completes in the wake-up in which the token is found fired is
// discarded. The losing operation is cancelled (per-operation cancellation) and has ended when
// the race returns, so whatever it held is given back by then.
//
// Threads: the io_context's thread only. Ownership: copies share one token; it lives as long as
// its last copy.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "src/base/async_notify.h"

namespace vorlan::base {

class CancellationToken {
 public:
  explicit CancellationToken(asio::any_io_executor executor)
      : state_(std::make_shared<State>(std::move(executor))) {}

  // Fires the token; later calls change nothing.
  void cancel() {
    if (state_->cancelled) return;
    state_->cancelled = true;
    state_->fired.notify();
  }
  bool is_cancelled() const { return state_->cancelled; }

  // Returns once the token has fired (at once when it already has). Cancellable.
  asio::awaitable<void> wait() const {
    auto state = state_;
    while (!state->cancelled) co_await state->fired.wait();
  }

 private:
  struct State {
    explicit State(asio::any_io_executor executor) : fired(std::move(executor)) {}
    bool cancelled = false;
    AsyncNotify fired;
  };
  std::shared_ptr<State> state_;
};

// The operation's value, or none when the token won.
template <typename T>
asio::awaitable<std::optional<T>> race_cancellation(CancellationToken token,
                                                    asio::awaitable<T> operation) {
  if (token.is_cancelled()) co_return std::nullopt;
  using namespace asio::experimental::awaitable_operators;
  std::variant<T, std::monostate> outcome = co_await (std::move(operation) || token.wait());
  if (token.is_cancelled() || outcome.index() != 0) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(outcome)));
}

}  // namespace vorlan::base
