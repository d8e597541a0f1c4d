// ServerLoop is the request server on the runtime's thread. It owns the snapshot actor's handle,
// takes requests from the reader thread one permit at a time, hands each to the request handler,
// writes immediate answers at once, runs deferred answers as tasks and writes them as they
// complete, and at the end stops the actor in order and writes what is still owed.
//
// Its seams: the request handler (what a request means), the actor's task body and the output.
// `Command` is the actor's command type; the loop only carries the channel between the handler
// and the actor.
//
// The loop waits on three sources: the reader's events, the deferred tasks and the actor task's
// end. Each source reports into one queue of arrivals as it becomes ready, and the loop takes them
// in arrival order.
//
// After an immediate answer the reader gets its next permit at once. After a deferred one the
// permit waits until that answer is written, or until the io_context has run a few rounds of
// handlers without it: an answer the actor gives at once (such as "get_state" on an idle actor)
// then goes out before the reader thread is woken, and a slow one does not hold the reader back.
//
// Threads: the runtime's thread only. Ownership: built and dropped inside one task of the runtime;
// not movable, since its sources hold pointers to it. Dropping it drops the reader's bridge (a
// reader waiting for a permit then ends) and aborts the deferred tasks still running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "src/base/async_channel.h"
#include "src/base/async_notify.h"
#include "src/base/async_oneshot.h"
#include "src/base/endian.h"
#include "src/base/task_set.h"
#include "src/base/thread_bridge.h"
#include "src/server/frame.h"
#include "src/server/request_reader.h"
#include "src/server/response.h"
#include "src/server/response_output.h"
#include "src/server/server_error.h"

namespace vorlan::server {

namespace asio = boost::asio;

inline constexpr size_t kActorQueueCapacity = 32;

// A deferred answer: resolves to the response to write, or a fatal error.
using DeferredResponse = asio::awaitable<Result<Response, ServerError>>;

// What the request handler made of one request.
struct Respond {
  Response response;
};
struct Defer {
  DeferredResponse task;
};
struct Shutdown {
  uint64_t id = 0;
};
using RequestDisposition = std::variant<Respond, Defer, Shutdown>;

// The actor task's end: success, or the text of the error returned by closing the service.
struct ActorCleanupFailure {
  std::string text;
};
using ActorOutcome = Result<void, ActorCleanupFailure>;

template <typename Command>
struct ServerSeams {
  // Never waits; may offer commands to the actor's channel.
  std::function<Result<RequestDisposition, ServerError>(Request, base::ChannelSender<Command>&)>
      handle_request;
  // The actor task: serves the commands until the stop signal fires or is dropped. Blocking work
  // goes to the runtime's pool.
  using ActorBody = std::function<asio::awaitable<ActorOutcome>(
      base::ChannelReceiver<Command>, base::StopReceiver, base::BlockingPool&)>;
  ActorBody actor_body;
};

// Encodes `response` as a whole frame. A body above kMaxFrameLen is not sent: the request is
// answered "internal_error" instead, so one large answer does not end the process. Throws
// nlohmann::json::type_error for a result that cannot be encoded.
std::string encode_response_frame(const Response& response);

// The server's end of the snapshot actor: the command sender, the stop signal and the task.
template <typename Command>
class SnapshotActorHandle {
 public:
  SnapshotActorHandle(asio::any_io_executor executor, base::BlockingPool& pool,
                      const ServerSeams<Command>& seams) {
    auto [commands, receiver] = base::make_channel<Command>(executor, kActorQueueCapacity);
    auto [stop, stop_receiver] = base::make_stop_signal();
    commands_ = std::move(commands);
    stop_.emplace(std::move(stop));
    task_ = base::spawn_task(executor,
                             seams.actor_body(std::move(receiver), std::move(stop_receiver), pool));
  }

  base::ChannelSender<Command>& commands() { return commands_; }
  base::TaskHandle<ActorOutcome>& task() { return task_; }

  // Fires the stop signal (once) and waits for the task's end.
  asio::awaitable<Result<void, SnapshotActorJoinError>> shutdown() {
    if (stop_) {
      (void)stop_->send(std::monostate{});
      stop_.reset();
    }
    if (!joined_) joined_ = co_await task_.join();
    co_return outcome_of(*joined_);
  }

  static Result<void, SnapshotActorJoinError> outcome_of(
      const base::TaskResult<ActorOutcome>& end) {
    if (!end)
      return Err(
          SnapshotActorJoinError{SnapshotActorJoinError::Kind::kTask, end.error().message()});
    if (!*end) {
      return Err(SnapshotActorJoinError{SnapshotActorJoinError::Kind::kCleanup, end->error().text});
    }
    return {};
  }

 private:
  base::ChannelSender<Command> commands_;
  std::optional<base::StopSender> stop_;
  base::TaskHandle<ActorOutcome> task_;
  std::optional<base::TaskResult<ActorOutcome>> joined_;
};

template <typename Command>
class ServerLoop {
 public:
  ServerLoop(asio::any_io_executor executor, base::BlockingPool& pool, ResponseOutput& output,
             base::BridgeLoopSide<ReaderEvent> bridge, const ServerSeams<Command>& seams)
      : seams_(seams),
        actor_(executor, pool, seams),
        output_(output),
        deferred_(executor),
        bridge_(std::move(bridge)),
        arrived_(executor),
        executor_(executor) {
    bridge_.set_on_ready([this] { arrive(Source::kEvents); });
    deferred_.set_on_ready([this] { arrive(Source::kDeferred); });
    actor_.task().set_on_ready([this] { arrive(Source::kActor); });
  }
  ServerLoop(const ServerLoop&) = delete;
  ServerLoop& operator=(const ServerLoop&) = delete;
  ~ServerLoop() { actor_.task().set_on_ready({}); }

  // True while the reader is known not to be reading: it has ended, or waits for a permit.
  bool reader_parked() const { return reader_parked_; }

  asio::awaitable<Result<void, ServerError>> serve() {
    if (!bridge_.give_permit()) {
      co_await stop_actor();
      reader_parked_ = true;
      co_return Err(ServerError{ServerError::Kind::kReaderStopped, {}});
    }
    for (;;) {
      while (arrivals_.empty()) co_await arrived_.wait();
      const Source source = arrivals_.front();
      arrivals_.pop_front();
      switch (source) {
        case Source::kEvents: {
          auto got = bridge_.try_receive();
          if (!got && got.error() == base::ChannelError::kEmpty) continue;  // already taken
          reader_parked_ = true;
          if (!got) {
            (void)co_await finish(std::nullopt);
            co_return Err(ServerError{ServerError::Kind::kReaderStopped, {}});
          }
          if (std::holds_alternative<EndOfInput>(*got)) co_return co_await finish(std::nullopt);
          if (auto* error = std::get_if<ServerError>(&*got)) {
            ServerError fatal = std::move(*error);
            (void)co_await finish(std::nullopt);
            co_return Err(std::move(fatal));
          }
          auto disposition =
              seams_.handle_request(std::get<Request>(std::move(*got)), actor_.commands());
          if (!disposition) {
            co_await stop_actor();
            co_return Err(std::move(disposition).error());
          }
          if (auto* shutdown = std::get_if<Shutdown>(&*disposition)) {
            co_return co_await finish(shutdown->id);
          }
          if (auto* respond = std::get_if<Respond>(&*disposition)) {
            if (auto written = write_response(respond->response); !written) {
              co_await stop_actor();
              co_return written;
            }
          } else {
            deferred_.spawn(std::move(std::get<Defer>(*disposition).task));
            permit_owed_ = true;
            post_permit_turn(kPermitTurns);
            break;
          }
          if (auto given = give_permit(); !given) {
            co_await stop_actor();
            co_return given;
          }
          break;
        }
        case Source::kPermit: {
          if (!permit_owed_) continue;
          if (auto given = give_permit(); !given) {
            co_await stop_actor();
            co_return given;
          }
          break;
        }
        case Source::kDeferred: {
          auto end = deferred_.try_next();
          if (!end) continue;
          auto written = write_deferred(std::move(*end));
          if (!written) {
            co_await stop_actor();
            co_return written;
          }
          if (permit_owed_) {
            if (auto given = give_permit(); !given) {
              co_await stop_actor();
              co_return given;
            }
          }
          break;
        }
        case Source::kActor: {
          auto end = actor_.task().try_join();
          if (!end) continue;
          auto outcome = SnapshotActorHandle<Command>::outcome_of(*end);
          if (outcome) co_return Err(ServerError{ServerError::Kind::kActorStopped, {}});
          co_return Err(ServerError{ServerError::Kind::kActorFailed, outcome.error().message()});
        }
      }
    }
  }

  // The orderly end: stop the actor, write the deferred answers in completion order, then the
  // shutdown request's own answer, if any, last.
  asio::awaitable<Result<void, ServerError>> finish(std::optional<uint64_t> shutdown_id) {
    auto stopped = co_await actor_.shutdown();
    if (!stopped) {
      co_return Err(ServerError{ServerError::Kind::kActorFailed, stopped.error().message()});
    }
    while (auto end = co_await deferred_.next()) {
      auto written = write_deferred(std::move(*end));
      if (!written) co_return written;
    }
    if (shutdown_id) {
      co_return write_response(Response::success(*shutdown_id, nlohmann::json::object()));
    }
    co_return Result<void, ServerError>();
  }

  // Encodes `response` and writes it as one frame.
  Result<void, ServerError> write_response(const Response& response) {
    std::string frame;
    try {
      frame = encode_response_frame(response);
    } catch (const nlohmann::json::exception& e) {
      return Err(ServerError{ServerError::Kind::kSerializeResponse, e.what()});
    }
    if (auto written = output_.write_frame(frame); !written) {
      return Err(ServerError{ServerError::Kind::kWriteResponse, written.error().message()});
    }
    return {};
  }

 private:
  enum class Source : uint8_t { kEvents, kDeferred, kActor, kPermit };

  // Rounds of handlers a deferred answer has to be written in before the reader gets its permit
  // anyway; an answer that is ready at once takes three (actor, task end, loop).
  static constexpr int kPermitTurns = 8;

  // Lets the reader read the next request.
  Result<void, ServerError> give_permit() {
    permit_owed_ = false;
    if (!bridge_.give_permit()) return Err(ServerError{ServerError::Kind::kReaderStopped, {}});
    reader_parked_ = false;
    return {};
  }

  // Counts `turns` rounds of the io_context, then reports the owed permit as an arrival, unless it
  // has been given by then.
  void post_permit_turn(int turns) {
    asio::post(executor_, [this, alive = std::weak_ptr<int>(alive_), turns] {
      if (alive.expired() || !permit_owed_) return;
      if (turns > 0) {
        post_permit_turn(turns - 1);
      } else {
        arrive(Source::kPermit);
      }
    });
  }

  void arrive(Source source) {
    arrivals_.push_back(source);
    arrived_.notify();
  }

  Result<void, ServerError> write_deferred(base::TaskResult<Result<Response, ServerError>> end) {
    if (!end) return Err(ServerError{ServerError::Kind::kResponseTaskPanicked, {}});
    if (!*end) return Err(std::move(*end).error());
    return write_response(**end);
  }

  // Stops the actor on a fatal path; its failure is not what gets reported.
  asio::awaitable<void> stop_actor() { (void)co_await actor_.shutdown(); }

  const ServerSeams<Command>& seams_;
  SnapshotActorHandle<Command> actor_;
  ResponseOutput& output_;
  base::TaskSet<Result<Response, ServerError>> deferred_;
  base::BridgeLoopSide<ReaderEvent> bridge_;
  bool reader_parked_ = false;
  std::deque<Source> arrivals_;
  base::AsyncNotify arrived_;
  asio::any_io_executor executor_;
  bool permit_owed_ = false;                              // a deferred answer holds the permit back
  std::shared_ptr<int> alive_ = std::make_shared<int>();  // tells posted turns the loop is gone
};

}  // namespace vorlan::server
