// The bridge between a blocking thread that produces events (the request reader) and the task on
// the io_context that consumes them: a permit channel (loop to thread) and an event channel
// (thread to loop), each with room for one message. The thread blocks on both; the loop side
// never blocks: it gives permits without waiting and awaits events.
//
// Either side going closes both channels for the other: the thread's wait for a permit and its
// send return false once the loop side is gone, and the loop sees the event channel closed (after
// any event still held) once the thread side is gone.
//
// Threads: BridgeThreadSide on its one thread; BridgeLoopSide on the io_context's thread.
// Ownership: the sides share the bridge. The loop side must go before its io_context.
#pragma once

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "src/base/async_channel.h"
#include "src/base/async_notify.h"
#include "src/base/thread.h"

namespace vorlan::base {

namespace bridge_detail {

template <typename Event>
struct Shared {
  std::mutex mu;
  // Two conditions, so that taking an event does not wake a thread that waits for a permit.
  std::condition_variable permit_given;  // a permit arrived, or the loop side went
  std::condition_variable room_made;     // the event was taken, or the loop side went
  bool permit = false;                   // guarded by mu
  std::optional<Event> event;            // guarded by mu
  bool loop_alive = true;                // guarded by mu
  bool thread_alive = true;              // guarded by mu
};

// The loop's own part: touched only on the io_context's thread.
struct LoopPart {
  explicit LoopPart(asio::any_io_executor ex) : notify(ex) {}
  AsyncNotify notify;
  std::function<void()> on_ready;
};

inline void wake(const std::weak_ptr<LoopPart>& weak) {
  if (auto part = weak.lock()) {
    part->notify.notify();
    if (part->on_ready) part->on_ready();
  }
}

}  // namespace bridge_detail

template <typename Event>
class BridgeLoopSide;
template <typename Event>
class BridgeThreadSide;
template <typename Event>
std::pair<BridgeLoopSide<Event>, BridgeThreadSide<Event>> make_thread_bridge(
    asio::any_io_executor executor);

template <typename Event>
class BridgeThreadSide {
 public:
  BridgeThreadSide(BridgeThreadSide&&) noexcept = default;
  BridgeThreadSide(const BridgeThreadSide&) = delete;
  BridgeThreadSide& operator=(const BridgeThreadSide&) = delete;
  ~BridgeThreadSide() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mu);
    shared_->thread_alive = false;
    // Posted under the lock: the loop side, and so its io_context, still exists.
    if (shared_->loop_alive) poster_.post([w = loop_] { bridge_detail::wake(w); });
  }

  // Waits for a permit and takes it; false once the loop side is gone.
  bool wait_permit() {
    std::unique_lock lock(shared_->mu);
    shared_->permit_given.wait(lock, [&] { return shared_->permit || !shared_->loop_alive; });
    if (!shared_->loop_alive) return false;
    shared_->permit = false;
    return true;
  }

  // Waits for room and hands `event` to the loop; false (event dropped) once the loop is gone.
  bool send(Event event) {
    std::unique_lock lock(shared_->mu);
    shared_->room_made.wait(lock, [&] { return !shared_->event || !shared_->loop_alive; });
    if (!shared_->loop_alive) return false;
    shared_->event = std::move(event);
    poster_.post([w = loop_] { bridge_detail::wake(w); });
    return true;
  }

 private:
  friend std::pair<BridgeLoopSide<Event>, BridgeThreadSide<Event>> make_thread_bridge<Event>(
      asio::any_io_executor);
  BridgeThreadSide(std::shared_ptr<bridge_detail::Shared<Event>> shared,
                   std::weak_ptr<bridge_detail::LoopPart> loop, CrossThreadPoster poster)
      : shared_(std::move(shared)), loop_(std::move(loop)), poster_(std::move(poster)) {}

  std::shared_ptr<bridge_detail::Shared<Event>> shared_;
  std::weak_ptr<bridge_detail::LoopPart> loop_;
  CrossThreadPoster poster_;
};

template <typename Event>
class BridgeLoopSide {
 public:
  BridgeLoopSide(BridgeLoopSide&&) noexcept = default;
  BridgeLoopSide(const BridgeLoopSide&) = delete;
  BridgeLoopSide& operator=(const BridgeLoopSide&) = delete;
  ~BridgeLoopSide() {
    if (!shared_) return;
    std::optional<Event> dropped;
    {
      std::lock_guard lock(shared_->mu);
      shared_->loop_alive = false;
      dropped = std::move(shared_->event);
    }
    shared_->permit_given.notify_all();
    shared_->room_made.notify_all();
  }

  // Gives the thread one permit without waiting; false when the thread side is gone. At most one
  // permit is outstanding: giving a second before the first is taken is a fault of the caller.
  bool give_permit() {
    {
      std::lock_guard lock(shared_->mu);
      if (!shared_->thread_alive) return false;
      if (shared_->permit) internal_fault("a read permit is already outstanding");
      shared_->permit = true;
    }
    shared_->permit_given.notify_all();
    return true;
  }

  // The event the thread sent, kEmpty while none is there, kClosed once the thread side is gone
  // and nothing is left.
  std::expected<Event, ChannelError> try_receive() {
    std::optional<Event> event;
    {
      std::lock_guard lock(shared_->mu);
      if (!shared_->event) {
        return std::unexpected(shared_->thread_alive ? ChannelError::kEmpty
                                                     : ChannelError::kClosed);
      }
      event = std::move(shared_->event);
      shared_->event.reset();
    }
    shared_->room_made.notify_all();
    return std::move(*event);
  }

  // The next event; nothing once the channel is closed.
  asio::awaitable<std::optional<Event>> receive() {
    auto part = part_;
    for (;;) {
      auto got = try_receive();
      if (got) co_return std::move(*got);
      if (got.error() == ChannelError::kClosed) co_return std::nullopt;
      co_await part->notify.wait();
    }
  }

  // Runs on the io_context's thread whenever an event arrives or the thread side goes.
  void set_on_ready(std::function<void()> hook) { part_->on_ready = std::move(hook); }

 private:
  friend std::pair<BridgeLoopSide<Event>, BridgeThreadSide<Event>> make_thread_bridge<Event>(
      asio::any_io_executor);
  BridgeLoopSide(std::shared_ptr<bridge_detail::Shared<Event>> shared,
                 std::shared_ptr<bridge_detail::LoopPart> part)
      : shared_(std::move(shared)), part_(std::move(part)) {}

  std::shared_ptr<bridge_detail::Shared<Event>> shared_;
  std::shared_ptr<bridge_detail::LoopPart> part_;
};

template <typename Event>
std::pair<BridgeLoopSide<Event>, BridgeThreadSide<Event>> make_thread_bridge(
    asio::any_io_executor executor) {
  auto shared = std::make_shared<bridge_detail::Shared<Event>>();
  auto part = std::make_shared<bridge_detail::LoopPart>(executor);
  std::weak_ptr<bridge_detail::LoopPart> weak = part;
  return {BridgeLoopSide<Event>(shared, std::move(part)),
          BridgeThreadSide<Event>(shared, std::move(weak), CrossThreadPoster::of(executor))};
}

}  // namespace vorlan::base
