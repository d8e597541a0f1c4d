// Channel<T> carries values between tasks of one single-threaded io_context, in send order, with
// room for `capacity` values. make_channel() returns its two ends.
//
// Senders are counted: each copy of a ChannelSender is one more sender. try_send() never waits
// and fails with kFull or kClosed, handing the value back; send() waits for room and fails once
// the receiver has closed. receive() yields the next value, or nothing once no sender is left and
// nothing is queued. The receiver may close() the channel: later sends fail, and what is queued
// can still be drained with try_receive(). Destroying the receiver closes the channel and
// destroys what is queued.
//
// Threads: both ends on the io_context's thread only. Ownership: the ends share the channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "src/base/async_notify.h"

namespace vorlan::base {

enum class ChannelError : uint8_t {
  kFull,    // try_send: no room
  kClosed,  // the receiver closed or is gone (sending); no sender left and nothing queued
  kEmpty,   // try_receive: nothing queued, senders remain
};

template <typename T>
struct ChannelSendError {
  ChannelError kind;
  T value;  // handed back
};

namespace channel_detail {

template <typename T>
struct State {
  State(asio::any_io_executor executor, size_t cap)
      : capacity(cap), readable(executor), writable(executor) {}
  const size_t capacity;
  std::deque<T> items;
  size_t senders = 1;
  bool closed = false;
  AsyncNotify readable;  // a value arrived, or the last sender left
  AsyncNotify writable;  // room appeared, or the receiver closed
};

}  // namespace channel_detail

template <typename T>
class ChannelSender;
template <typename T>
class ChannelReceiver;
template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(asio::any_io_executor executor,
                                                             size_t capacity);

template <typename T>
class ChannelSender {
 public:
  ChannelSender() = default;
  ChannelSender(const ChannelSender& other) : state_(other.state_) {
    if (state_) ++state_->senders;
  }
  ChannelSender& operator=(const ChannelSender& other) {
    if (this != &other) *this = ChannelSender(other);
    return *this;
  }
  ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelSender& operator=(ChannelSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelSender() { release(); }

  std::expected<void, ChannelSendError<T>> try_send(T value) {
    if (!state_ || state_->closed) {
      return std::unexpected(ChannelSendError<T>{ChannelError::kClosed, std::move(value)});
    }
    if (state_->items.size() >= state_->capacity) {
      return std::unexpected(ChannelSendError<T>{ChannelError::kFull, std::move(value)});
    }
    state_->items.push_back(std::move(value));
    state_->readable.notify();
    return {};
  }

  // Waits for room; fails with kClosed (value handed back) once the receiver closed.
  asio::awaitable<std::expected<void, ChannelSendError<T>>> send(T value) {
    for (;;) {
      auto sent = try_send(std::move(value));
      if (sent || sent.error().kind == ChannelError::kClosed) co_return sent;
      value = std::move(sent.error().value);
      auto state = state_;  // kept while suspended, even if this sender moves
      co_await state->writable.wait();
    }
  }

  bool is_closed() const { return !state_ || state_->closed; }

 private:
  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel<T>(asio::any_io_executor,
                                                                         size_t);
  explicit ChannelSender(std::shared_ptr<channel_detail::State<T>> state)
      : state_(std::move(state)) {}
  void release() {
    if (!state_) return;
    if (--state_->senders == 0) state_->readable.notify();
    state_.reset();
  }
  std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { release(); }

  // The next value; nothing once no sender is left and nothing is queued.
  asio::awaitable<std::optional<T>> receive() {
    auto state = state_;
    for (;;) {
      auto got = try_receive();
      if (got) co_return std::move(*got);
      if (got.error() == ChannelError::kClosed) co_return std::nullopt;
      co_await state->readable.wait();
    }
  }

  // kEmpty while senders remain; kClosed once none is left and nothing is queued.
  std::expected<T, ChannelError> try_receive() {
    if (state_->items.empty()) {
      return std::unexpected(state_->senders == 0 ? ChannelError::kClosed : ChannelError::kEmpty);
    }
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    state_->writable.notify();
    return value;
  }

  // Refuses every later send; queued values stay for try_receive.
  void close() {
    state_->closed = true;
    state_->writable.notify();
  }

  // Notified whenever a value arrives or the last sender leaves: lets a task wait on this
  // channel together with another source.
  std::shared_ptr<AsyncNotify> readiness() const {
    return std::shared_ptr<AsyncNotify>(state_, &state_->readable);
  }

 private:
  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel<T>(asio::any_io_executor,
                                                                         size_t);
  explicit ChannelReceiver(std::shared_ptr<channel_detail::State<T>> state)
      : state_(std::move(state)) {}
  void release() {
    if (!state_) return;
    close();
    std::deque<T> dropped;
    dropped.swap(state_->items);
    state_.reset();
  }
  std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(asio::any_io_executor executor,
                                                             size_t capacity) {
  auto state = std::make_shared<channel_detail::State<T>>(executor, capacity);
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace vorlan::base
