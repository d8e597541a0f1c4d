// AsyncSemaphore is a semaphore with one permit for the tasks of one single-threaded io_context:
// acquire() hands out the permit in the order the tasks asked for it. The permit is an RAII
// value, so every way out of the holder's scope gives it back, and the next waiting task gets it
// at once. A task cancelled while it waits withdraws from the queue; one cancelled just after the
// permit was handed to it passes the permit on.
//
// Threads: the io_context's thread only. Ownership: shared by its users; a permit keeps the
// semaphore alive.
#pragma once

#include <deque>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "src/base/async_notify.h"

namespace vorlan::base {

class AsyncSemaphore {
  struct Waiter;
  struct State;

 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    bool held() const { return state_ != nullptr; }
    // Gives the permit back now.
    void release() {
      if (auto state = std::move(state_)) state->give_back();
    }

   private:
    friend class AsyncSemaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit AsyncSemaphore(asio::any_io_executor executor)
      : state_(std::make_shared<State>(std::move(executor))) {}

  // Waits for the permit (first come, first served). Cancellable while waiting.
  asio::awaitable<Permit> acquire() {
    auto state = state_;
    if (!state->held && state->waiters.empty()) {
      state->held = true;
      co_return Permit(state);
    }
    auto waiter = std::make_shared<Waiter>(state->executor);
    state->waiters.push_back(waiter);
    try {
      while (!waiter->granted) co_await waiter->ready.wait();
    } catch (...) {
      if (waiter->granted) {
        state->give_back();
      } else {
        std::erase(state->waiters, waiter);
      }
      throw;
    }
    co_return Permit(state);
  }

  // Whether a task holds the permit now.
  bool held() const { return state_->held; }

 private:
  struct Waiter {
    explicit Waiter(asio::any_io_executor executor) : ready(std::move(executor)) {}
    bool granted = false;
    AsyncNotify ready;
  };
  struct State {
    explicit State(asio::any_io_executor ex) : executor(std::move(ex)) {}
    void give_back() {
      if (waiters.empty()) {
        held = false;
        return;
      }
      std::shared_ptr<Waiter> next = std::move(waiters.front());
      waiters.pop_front();
      next->granted = true;  // the permit passes on without being free in between
      next->ready.notify();
    }
    asio::any_io_executor executor;
    bool held = false;
    std::deque<std::shared_ptr<Waiter>> waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vorlan::base
