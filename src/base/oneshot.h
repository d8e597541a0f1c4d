// A one-shot reply: at most one value from one sender to one receiver. make_oneshot() returns
// its two ends.
//
// The reply completes once: with a value when send() succeeds, or "closed" when the sender is
// destroyed unsent. A send to a receiver already gone fails and hands the value back. The
// receiver waits for completion blocking (wait, wait_until), or registers a completion callback
// that runs exactly once when the reply completes; the asynchronous side hooks in there (the
// callback resumes a waiting task, which then takes the value with try_receive). A reply without
// a value is a OneShot of std::monostate.
//
// Threads: each end is used by one thread at a time; the two ends may be on different threads.
// The completion callback runs on the thread that completes the reply (the sender's, in send()
// or its destructor), or at once on the registering thread when the reply is already complete.
// Ownership: both ends share the reply; it lives until both are gone. A value never received is
// destroyed with it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "src/base/brief_spin.h"

namespace vorlan::base {

// Why a receive returned no value.
enum class OneShotError : uint8_t {
  kEmpty,    // try_receive: not complete yet
  kTimeout,  // wait_until: the deadline passed first
  kClosed,   // the sender went without sending, or the value was already taken
};

namespace oneshot_detail {

template <typename T>
struct State {
  std::mutex mu;
  std::condition_variable done;
  std::optional<T> value;                       // guarded by mu
  bool complete = false;                        // guarded by mu: sent or closed
  bool receiver_alive = true;                   // guarded by mu
  std::move_only_function<void()> on_complete;  // guarded by mu; run once, outside mu
};

}  // namespace oneshot_detail

template <typename T>
class OneShotSender;
template <typename T>
class OneShotReceiver;
template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

template <typename T>
class OneShotSender {
 public:
  // An empty sender: send() hands its value back.
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  // Unsent: completes the reply as closed.
  ~OneShotSender() { close(); }

  // Completes the reply with `value`. When the receiver is gone (or this sender is empty or
  // already used), the value comes back as the error and the reply completes as closed.
  std::expected<void, T> send(T value) {
    if (!state_) return std::unexpected(std::move(value));
    bool delivered;
    std::move_only_function<void()> callback;
    {
      std::lock_guard lock(state_->mu);
      delivered = state_->receiver_alive;
      if (delivered) state_->value.emplace(std::move(value));
      state_->complete = true;
      callback = std::move(state_->on_complete);
    }
    notify_and_release(std::move(callback));
    if (!delivered) return std::unexpected(std::move(value));
    return {};
  }

  // Whether the receiver is still there (a hint: it may go at any moment).
  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    return state_->receiver_alive;
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
  explicit OneShotSender(std::shared_ptr<oneshot_detail::State<T>> state)
      : state_(std::move(state)) {}

  // Completes the reply as closed, unless it already is.
  void close() {
    if (!state_) return;
    std::move_only_function<void()> callback;
    {
      std::lock_guard lock(state_->mu);
      state_->complete = true;
      callback = std::move(state_->on_complete);
    }
    notify_and_release(std::move(callback));
  }

  void notify_and_release(std::move_only_function<void()> callback) {
    state_->done.notify_all();
    state_.reset();
    if (callback) callback();
  }

  std::shared_ptr<oneshot_detail::State<T>> state_;
};

template <typename T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  // Later sends fail; a registered callback that has not run is dropped unrun.
  ~OneShotReceiver() { release(); }

  // Waits for completion: the value, or kClosed.
  std::expected<T, OneShotError> wait() {
    std::unique_lock lock(state_->mu);
    auto complete = [&] { return state_->complete; };
    // A quick reply is taken without sleeping (see brief_spin.h).
    if (!spin_before_wait(lock, complete)) state_->done.wait(lock, complete);
    return take();
  }

  // Like wait(), but gives up with kTimeout at `deadline`.
  template <typename Clock, typename Duration>
  std::expected<T, OneShotError> wait_until(
      const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock lock(state_->mu);
    if (!state_->done.wait_until(lock, deadline, [&] { return state_->complete; })) {
      return std::unexpected(OneShotError::kTimeout);
    }
    return take();
  }

  // The value or kClosed once complete; kEmpty before.
  std::expected<T, OneShotError> try_receive() {
    std::lock_guard lock(state_->mu);
    if (!state_->complete) return std::unexpected(OneShotError::kEmpty);
    return take();
  }

  // Runs `callback` once the reply completes: at once, here, if it already has; else on the
  // completing thread. Registering again replaces a callback that has not run.
  void on_complete(std::move_only_function<void()> callback) {
    {
      std::lock_guard lock(state_->mu);
      if (!state_->complete) {
        state_->on_complete = std::move(callback);
        return;
      }
    }
    callback();
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
  explicit OneShotReceiver(std::shared_ptr<oneshot_detail::State<T>> state)
      : state_(std::move(state)) {}

  // Called with mu held and the reply complete.
  std::expected<T, OneShotError> take() {
    if (!state_->value) return std::unexpected(OneShotError::kClosed);
    T value = std::move(*state_->value);
    state_->value.reset();
    return value;
  }

  // Values and callbacks are destroyed outside the lock: they may own other replies.
  void release() {
    if (!state_) return;
    std::optional<T> value;
    std::move_only_function<void()> callback;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      value = std::move(state_->value);
      state_->value.reset();
      callback = std::move(state_->on_complete);
    }
    state_.reset();
  }

  std::shared_ptr<oneshot_detail::State<T>> state_;
};

// A new reply: its sender and its receiver.
template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<oneshot_detail::State<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace vorlan::base
