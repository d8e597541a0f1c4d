// run_server is the whole life of the server: it builds the single-threaded runtime, starts the
// reader thread "vorlan-request-reader", runs the server loop until the editor's input ends, a
// "shutdown" request or a fatal fault, then settles the reader thread and drops the runtime. It
// returns success or the fatal ServerError that main reports.
//
// The reader thread is joined only when it is known not to be reading (ended, or waiting for a
// permit, which it stops doing once the loop is gone); otherwise it may be blocked on the input
// and is detached, to end with the process. A reader that ended by an internal fault turns the
// result into kReaderPanicked, whatever the loop returned.
//
// Threads: call from the main thread; the loop, the actor and every task run on it. Ownership:
// the caller keeps `output` alive for the call.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "src/base/async_runtime.h"
#include "src/base/thread.h"
#include "src/base/thread_bridge.h"
#include "src/server/request_reader.h"
#include "src/server/response_output.h"
#include "src/server/server_error.h"
#include "src/server/server_loop.h"

namespace vorlan::server {

// The body of the reader thread, given its side of the bridge.
using ReaderBody = std::function<void(base::BridgeThreadSide<ReaderEvent>&)>;

// The reader of the program: frames from descriptor `fd`.
inline ReaderBody fd_reader(int fd) {
  return [fd](base::BridgeThreadSide<ReaderEvent>& bridge) { run_request_reader(fd, bridge); };
}

namespace server_detail {

struct LoopEnd {
  Result<void, ServerError> result;
  bool reader_parked = false;
};

template <typename Command>
asio::awaitable<void> run_loop(base::BlockingPool* pool, ResponseOutput* output,
                               base::BridgeLoopSide<ReaderEvent>* bridge,
                               const ServerSeams<Command>* seams, std::optional<LoopEnd>* end) {
  auto executor = co_await asio::this_coro::executor;
  LoopEnd outcome;
  {
    ServerLoop<Command> loop(executor, *pool, *output, std::move(*bridge), *seams);
    outcome.result = co_await loop.serve();
    outcome.reader_parked = loop.reader_parked();
  }
  end->emplace(std::move(outcome));
}

}  // namespace server_detail

template <typename Command>
Result<void, ServerError> run_server(ResponseOutput& output, ServerSeams<Command> seams,
                                     ReaderBody reader_body) {
  auto runtime = base::Runtime::create("vorlan-blocking");
  if (!runtime) return Err(ServerError{ServerError::Kind::kRuntime, runtime.error().what()});
  std::optional<base::BridgeLoopSide<ReaderEvent>> loop_side;
  base::NamedThread reader;
  {
    auto [loop, thread] = base::make_thread_bridge<ReaderEvent>((*runtime)->executor());
    loop_side.emplace(std::move(loop));
    auto side =
        std::make_shared<std::optional<base::BridgeThreadSide<ReaderEvent>>>(std::move(thread));
    try {
      reader = base::NamedThread("vorlan-request-reader", [side, body = std::move(reader_body)] {
        // Owned by this frame: a fault that ends the body still closes the bridge.
        base::BridgeThreadSide<ReaderEvent> bridge = std::move(**side);
        side->reset();
        body(bridge);
      });
    } catch (const std::system_error& e) {
      return Err(ServerError{ServerError::Kind::kSpawnReader, e.what()});
    }
  }

  std::optional<server_detail::LoopEnd> end;
  std::exception_ptr fault;
  asio::io_context& context = (*runtime)->context();
  asio::co_spawn(
      context,
      server_detail::run_loop<Command>(&(*runtime)->pool(), &output, &*loop_side, &seams, &end),
      [&fault](std::exception_ptr e) { fault = e; });
  while (!end && !fault) {
    if (context.run_one() == 0) break;
  }
  if (fault || !end) {
    reader.detach();
    if (fault) std::rethrow_exception(fault);
    base::internal_fault("the server loop stopped before it ended");
  }
  loop_side.reset();

  Result<void, ServerError> result = std::move(end->result);
  if (end->reader_parked) {
    if (reader.join()) result = Err(ServerError{ServerError::Kind::kReaderPanicked, {}});
  } else {
    reader.detach();
  }
  runtime->reset();
  return result;
}

}  // namespace vorlan::server
