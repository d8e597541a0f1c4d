// Tasks on a single-threaded io_context and how their ends are collected.
//
// spawn_task() starts a coroutine as a task and returns its TaskHandle: join() yields the task's
// value, or a JoinError when it threw (kFailed) or was aborted (kCancelled). abort() cancels the
// task at its next suspension (the operation it waits on is cancelled); its result is dropped.
// Destroying a handle leaves the task running.
//
// TaskSet<T> holds many tasks and yields their ends in completion order; destroying the set aborts
// every task still in it and drops their results.
//
// Both offer an on_ready hook, run on the io_context's thread as soon as an end is available, so
// that an owner can merge several sources into one queue of events in arrival order.
//
// Threads: the io_context's thread only. Ownership: a handle or set belongs to its owner task.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "src/base/async_notify.h"
#include "src/base/async_runtime.h"

namespace vorlan::base {

template <typename T>
using TaskResult = std::expected<T, JoinError>;

namespace task_detail {

template <typename T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

// Starts `task`; `done(result)` runs once when it ends, unless the io_context goes first.
template <typename T, typename Done>
void start(asio::any_io_executor executor, asio::awaitable<T> task,
           std::unique_ptr<asio::cancellation_signal>& signal, std::shared_ptr<bool> aborted,
           Done done) {
  signal = std::make_unique<asio::cancellation_signal>();
  asio::co_spawn(
      executor, boxed(std::move(task)),
      asio::bind_cancellation_slot(
          signal->slot(), [done = std::move(done), aborted = std::move(aborted)](
                              std::exception_ptr fault, std::optional<T> value) mutable {
            if (*aborted) {
              done(TaskResult<T>(std::unexpected(JoinError{.kind = JoinError::Kind::kCancelled})));
            } else if (fault || !value) {
              done(TaskResult<T>(std::unexpected(JoinError{.fault = fault})));
            } else {
              done(TaskResult<T>(std::move(*value)));
            }
          }));
}

// A cancellation signal may still be referenced while the task's last handler runs; it is
// destroyed later, from the io_context.
inline void retire(const asio::any_io_executor& executor,
                   std::unique_ptr<asio::cancellation_signal> signal) {
  if (signal) asio::post(executor, [s = std::move(signal)] {});
}

template <typename T>
struct HandleState {
  explicit HandleState(asio::any_io_executor ex) : executor(ex), done(ex) {}
  asio::any_io_executor executor;
  std::unique_ptr<asio::cancellation_signal> signal;
  std::shared_ptr<bool> aborted = std::make_shared<bool>(false);
  std::optional<TaskResult<T>> result;
  AsyncNotify done;
  std::function<void()> on_ready;
};

}  // namespace task_detail

template <typename T>
class TaskHandle;
template <typename T>
TaskHandle<T> spawn_task(asio::any_io_executor executor, asio::awaitable<T> task);

template <typename T>
class TaskHandle {
 public:
  TaskHandle() = default;

  bool finished() const { return state_->result.has_value(); }

  // Waits for the end. Called once.
  asio::awaitable<TaskResult<T>> join() {
    auto state = state_;
    while (!state->result) co_await state->done.wait();
    co_return std::move(*state->result);
  }

  // The end, once finished (taken); nothing before.
  std::optional<TaskResult<T>> try_join() {
    if (!state_->result) return std::nullopt;
    return std::move(state_->result);
  }

  void abort() {
    if (state_->result || *state_->aborted) return;
    *state_->aborted = true;
    state_->signal->emit(asio::cancellation_type::terminal);
  }

  // Runs `hook` once the task has ended (at once if it has). An empty hook removes it.
  void set_on_ready(std::function<void()> hook) {
    if (state_->result) {
      if (hook) hook();
      return;
    }
    state_->on_ready = std::move(hook);
  }

 private:
  friend TaskHandle<T> spawn_task<T>(asio::any_io_executor, asio::awaitable<T>);
  std::shared_ptr<task_detail::HandleState<T>> state_;
};

template <typename T>
TaskHandle<T> spawn_task(asio::any_io_executor executor, asio::awaitable<T> task) {
  TaskHandle<T> handle;
  handle.state_ = std::make_shared<task_detail::HandleState<T>>(executor);
  auto& state = *handle.state_;
  task_detail::start<T>(executor, std::move(task), state.signal, state.aborted,
                        [s = handle.state_](TaskResult<T> result) {
                          s->result = std::move(result);
                          task_detail::retire(s->executor, std::move(s->signal));
                          s->done.notify();
                          if (auto hook = std::move(s->on_ready)) hook();
                        });
  return handle;
}

template <typename T>
class TaskSet {
 public:
  explicit TaskSet(asio::any_io_executor executor)
      : state_(std::make_shared<State>(std::move(executor))) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  void spawn(asio::awaitable<T> task) {
    const uint64_t id = state_->next_id++;
    Running& running = state_->running[id];
    running.aborted = std::make_shared<bool>(false);
    task_detail::start<T>(state_->executor, std::move(task), running.signal, running.aborted,
                          [weak = std::weak_ptr<State>(state_), id](TaskResult<T> result) {
                            auto s = weak.lock();
                            if (!s) return;
                            auto it = s->running.find(id);
                            if (it == s->running.end()) return;  // aborted
                            task_detail::retire(s->executor, std::move(it->second.signal));
                            s->running.erase(it);
                            s->ready.push_back(std::move(result));
                            s->notify.notify();
                            if (s->on_ready) s->on_ready();
                          });
  }

  // Tasks running plus ends not yet taken.
  size_t size() const { return state_->running.size() + state_->ready.size(); }
  bool empty() const { return size() == 0; }

  // The next end in completion order; nothing when the set is empty.
  asio::awaitable<std::optional<TaskResult<T>>> next() {
    auto state = state_;
    for (;;) {
      if (auto end = try_next()) co_return end;
      if (state->running.empty()) co_return std::nullopt;
      co_await state->notify.wait();
    }
  }

  std::optional<TaskResult<T>> try_next() {
    if (state_->ready.empty()) return std::nullopt;
    TaskResult<T> end = std::move(state_->ready.front());
    state_->ready.pop_front();
    return end;
  }

  // Cancels every running task; their results are dropped.
  void abort_all() {
    auto running = std::move(state_->running);
    state_->running.clear();
    for (auto& [id, r] : running) {
      *r.aborted = true;
      r.signal->emit(asio::cancellation_type::terminal);
      task_detail::retire(state_->executor, std::move(r.signal));
    }
  }

  // Runs on the io_context's thread each time an end becomes available.
  void set_on_ready(std::function<void()> hook) { state_->on_ready = std::move(hook); }

 private:
  struct Running {
    std::unique_ptr<asio::cancellation_signal> signal;
    std::shared_ptr<bool> aborted;
  };
  struct State {
    explicit State(asio::any_io_executor ex) : executor(ex), notify(ex) {}
    asio::any_io_executor executor;
    uint64_t next_id = 0;
    std::map<uint64_t, Running> running;
    std::deque<TaskResult<T>> ready;
    AsyncNotify notify;
    std::function<void()> on_ready;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vorlan::base
