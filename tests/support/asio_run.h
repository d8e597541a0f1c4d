// run_awaitable drives one coroutine on a test's io_context until it has finished and returns
// its value (or rethrows what it threw). It runs the context one handler at a time, because idle
// pooled connections keep the context busy forever: run() would never return.
//
// Call it on the thread that owns the io_context; never from inside one of its handlers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

namespace vorlan::testing {

template <typename T>
T run_awaitable(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  std::optional<T> value;
  std::exception_ptr fault;
  bool done = false;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T v) {
    fault = e;
    if (!e) value.emplace(std::move(v));
    done = true;
  });
  io.restart();
  while (!done) io.run_one();
  if (fault) std::rethrow_exception(fault);
  return std::move(*value);
}

}  // namespace vorlan::testing
