// An unbounded queue from any number of sending threads to one receiving thread, in send order.
// make_unbounded_queue() returns its two ends.
//
// A send never waits. Senders are counted: each copy of a QueueSender is one more sender, and
// once the last one is gone the receiver sees the queue as disconnected after taking what is still
// queued. Once the receiver is gone, a send hands its value back to the caller, and what was still
// queued is destroyed (on the thread that dropped the receiver), so values that carry replies
// complete them.
//
// Waiting is on a condition variable, with or without a deadline; nothing polls.
//
// Threads: QueueSender from any thread (each copy used by one thread at a time); QueueReceiver
// by one thread at a time. Ownership: both ends share the queue; it lives until both are gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace vorlan::base {

// Why a receive returned no value.
enum class QueueRecvError : uint8_t {
  kEmpty,         // try_receive: nothing queued, senders remain
  kTimeout,       // receive_until: the deadline passed first
  kDisconnected,  // nothing queued and no sender is left
};

namespace unbounded_queue_detail {

template <typename T>
struct State {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<T> items;         // guarded by mu
  size_t senders = 1;          // guarded by mu
  bool receiver_alive = true;  // guarded by mu
};

}  // namespace unbounded_queue_detail

template <typename T>
class QueueSender;
template <typename T>
class QueueReceiver;
template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_unbounded_queue();

template <typename T>
class QueueSender {
 public:
  // An empty sender: every send hands its value back.
  QueueSender() = default;
  QueueSender(const QueueSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
  }
  QueueSender& operator=(const QueueSender& other) {
    if (this != &other) *this = QueueSender(other);
    return *this;
  }
  QueueSender(QueueSender&& other) noexcept : state_(std::move(other.state_)) {}
  QueueSender& operator=(QueueSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~QueueSender() { release(); }

  // Queues `value`. When the receiver is gone (or this sender is empty), the value comes back
  // as the error.
  std::expected<void, T> send(T value) {
    if (!state_) return std::unexpected(std::move(value));
    {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_alive) return std::unexpected(std::move(value));
      state_->items.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return {};
  }

  // Like send(), but first offers `value` to the last queued item: `merge(last, value)` runs under
  // the queue's lock and returns true once it has taken `value` into `last`; then nothing new is
  // queued. It must be quick and must not touch the queue. With nothing queued, or when merge
  // declines, the value is queued as by send().
  template <typename Merge>
  std::expected<void, T> send_or_merge(T value, Merge&& merge) {
    if (!state_) return std::unexpected(std::move(value));
    {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_alive) return std::unexpected(std::move(value));
      if (!state_->items.empty() && merge(state_->items.back(), value)) return {};
      state_->items.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return {};
  }

  // Whether the receiver is still there (a hint: it may go at any moment).
  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    return state_->receiver_alive;
  }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_unbounded_queue<T>();
  explicit QueueSender(std::shared_ptr<unbounded_queue_detail::State<T>> state)
      : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<unbounded_queue_detail::State<T>> state_;
};

template <typename T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { release(); }

  // Waits for the next value; kDisconnected once nothing is queued and no sender is left.
  std::expected<T, QueueRecvError> receive() {
    std::unique_lock lock(state_->mu);
    state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    return take(lock);
  }

  // Like receive(), but gives up with kTimeout at `deadline`. The largest time point waits
  // without a deadline.
  template <typename Clock, typename Duration>
  std::expected<T, QueueRecvError> receive_until(
      const std::chrono::time_point<Clock, Duration>& deadline) {
    if (deadline == std::chrono::time_point<Clock, Duration>::max()) return receive();
    std::unique_lock lock(state_->mu);
    if (!state_->ready.wait_until(lock, deadline,
                                  [&] { return !state_->items.empty() || state_->senders == 0; })) {
      return std::unexpected(QueueRecvError::kTimeout);
    }
    return take(lock);
  }

  // Takes a queued value without waiting: kEmpty when none is queued but senders remain.
  std::expected<T, QueueRecvError> try_receive() {
    std::unique_lock lock(state_->mu);
    if (state_->items.empty() && state_->senders != 0) {
      return std::unexpected(QueueRecvError::kEmpty);
    }
    return take(lock);
  }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_unbounded_queue<T>();
  explicit QueueReceiver(std::shared_ptr<unbounded_queue_detail::State<T>> state)
      : state_(std::move(state)) {}

  std::expected<T, QueueRecvError> take(std::unique_lock<std::mutex>&) {
    if (state_->items.empty()) return std::unexpected(QueueRecvError::kDisconnected);
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    return value;
  }

  // Refuses later sends and destroys what is queued, outside the lock: destroying a value may
  // send on another queue or complete a reply.
  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
    }
    dropped.clear();
    state_.reset();
  }

  std::shared_ptr<unbounded_queue_detail::State<T>> state_;
};

// A new queue with one sender (copy it for more) and its receiver.
template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_unbounded_queue() {
  auto state = std::make_shared<unbounded_queue_detail::State<T>>();
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace vorlan::base
