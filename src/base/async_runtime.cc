/*
 * Turns a join error into text, runs blocking jobs on threads started on demand, and builds and
 * tears down the io_context with its pool. A submitted job is queued under mu_; a worker takes it
 * from the front, runs it unlocked and returns for the next. Once stopping_ is set, workers leave
 * without touching the queue.
 */
#include "src/base/async_runtime.h"

#include <fmt/format.h>

#include <boost/system/system_error.hpp>

namespace vorlan::base {

std::string JoinError::message() const {
  switch (kind) {
    case Kind::kCancelled:
      return "task was cancelled";
    case Kind::kFailed:
      break;
  }
  // Stays when fault is null or is not a std::exception.
  std::string text = "unknown fault";
  try {
    if (fault) std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  return fmt::format("task failed: {}", text);
}

BlockingPool::BlockingPool(std::string name, size_t max_threads)
    : name_(std::move(name)), max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
  std::deque<std::move_only_function<void()>> dropped;
  std::vector<NamedThread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Swapped out so that job destructors and joins run without mu_, which workers need to see
    // stopping_.
    dropped.swap(jobs_);
    threads.swap(threads_);
  }
  ready_.notify_all();
  dropped.clear();
  for (NamedThread& t : threads) t.join();
}

void BlockingPool::submit(std::move_only_function<void()> job) {
  std::unique_lock lock(mu_);
  jobs_.push_back(std::move(job));
  // With 1 idle worker and 2 queued jobs a thread is added; with 2 idle, none.
  if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back(name_, [this] { work(); });
    } catch (const std::system_error&) {
      // Existing workers will still reach the job; without any, it is taken back before the throw.
      if (threads_.empty()) {
        jobs_.pop_back();
        throw;
      }
    }
  }
  lock.unlock();
  ready_.notify_one();
}

void BlockingPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    std::move_only_function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    // Destroys the captures before the lock is retaken.
    job = nullptr;
    lock.lock();
  }
}

Result<std::unique_ptr<Runtime>, std::system_error> Runtime::create(std::string pool_name,
                                                                    size_t pool_threads) {
  std::unique_ptr<Runtime> runtime(new Runtime());
  try {
    runtime->context_ = std::make_unique<asio::io_context>(1);
  } catch (const boost::system::system_error& e) {
    return Err(std::system_error(std::error_code(e.code().value(), std::generic_category())));
  }
  runtime->pool_ = std::make_unique<BlockingPool>(std::move(pool_name), pool_threads);
  return runtime;
}

Runtime::~Runtime() {
  context_.reset();
  pool_.reset();
}

}  // namespace vorlan::base
