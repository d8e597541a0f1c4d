#include "src/base/async_notify.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace vorlan::base {

AsyncNotify::AsyncNotify(asio::any_io_executor executor)
    : executor_(executor), wakeups_(executor, 0) {}

void AsyncNotify::notify() {
  ++generation_;
  // Each send hands the wake-up to one waiting coroutine; none is left once a send fails.
  while (wakeups_.try_send(boost::system::error_code())) {
  }
}

asio::awaitable<void> AsyncNotify::wait() {
  const uint64_t seen = generation_;
  while (generation_ == seen) {
    boost::system::error_code ignored;
    co_await wakeups_.async_receive(asio::redirect_error(asio::use_awaitable, ignored));
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

namespace {

// Lives as long as the io_context; its shutdown, which comes before the io_context destroys its
// pending handlers, closes the gate under its lock, so no thread posts into a dying context.
class GateService : public asio::execution_context::service {
 public:
  using key_type = GateService;
  static inline asio::execution_context::id id;

  explicit GateService(asio::execution_context& context)
      : asio::execution_context::service(context),
        gate_(std::make_shared<CrossThreadPoster::Gate>()) {}

  std::shared_ptr<CrossThreadPoster::Gate> gate(const asio::any_io_executor& executor) {
    std::lock_guard lock(gate_->mu);
    if (!gate_->executor) gate_->executor = executor;
    return gate_;
  }

 private:
  void shutdown() override {
    std::lock_guard lock(gate_->mu);
    gate_->open = false;
    gate_->executor = asio::any_io_executor();
  }

  std::shared_ptr<CrossThreadPoster::Gate> gate_;
};

}  // namespace

CrossThreadPoster CrossThreadPoster::of(const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  return CrossThreadPoster(asio::use_service<GateService>(context).gate(executor));
}

}  // namespace vorlan::base
