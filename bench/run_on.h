// run_on drives one coroutine on an io_context until the context runs out of work and returns
// the coroutine's value (or rethrows what it threw), for the subcommands that call the manager's
// asynchronous operations from plain code. Call it on the thread that owns the io_context, never
// from inside one of its handlers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace vorlan::bench {

template <typename T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
  });
  io.restart();
  io.run();
  return std::move(*out);
}

}  // namespace vorlan::bench
