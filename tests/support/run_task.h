// Runs one coroutine on an io_context until the context has no more work, for tests of the
// asynchronous code: returns the coroutine's value or rethrows what it threw.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace vorlan::testing {

template <typename T>
T run_task(boost::asio::io_context& context, boost::asio::awaitable<T> task) {
  std::optional<T> value;
  std::exception_ptr fault;
  boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T v) {
    fault = e;
    if (!e) value = std::move(v);
  });
  context.restart();
  context.run();
  if (fault) std::rethrow_exception(fault);
  if (!value) throw std::logic_error("the task did not finish: nothing was left to wake it");
  return std::move(*value);
}

}  // namespace vorlan::testing
