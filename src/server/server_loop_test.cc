// The server loop with every seam injected: a scripted reader thread, a request handler, an
// actor body and a recording output. run_server is driven whole, so the reader's settling (join,
// detach, the panic override) is part of what is checked.
#include "src/server/server_loop.h"

#include <condition_variable>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/async_oneshot.h"
#include "src/server/scripted_reader_test.h"
#include "src/server/server.h"

namespace vorlan::server {
namespace {

using namespace std::string_literals;
using json = nlohmann::json;

// A command: the reply the deferred answer waits for.
struct TestCommand {
  base::OneShotSender<int> reply;
};
using Channel = base::ChannelSender<TestCommand>;
using Seams = ServerSeams<TestCommand>;

ServerError error_of(ServerError::Kind kind, std::string detail = {}) {
  return ServerError{kind, std::move(detail)};
}

// Replies the test releases by request id, from the reader thread.
class Releases {
 public:
  base::OneShotReceiver<int> hold(uint64_t id) {
    auto [sender, receiver] = base::make_oneshot<int>();
    std::lock_guard lock(mu_);
    senders_[id] = std::move(sender);
    return std::move(receiver);
  }
  void release(uint64_t id) {
    base::OneShotSender<int> sender;
    {
      std::lock_guard lock(mu_);
      sender = std::move(senders_.at(id));
    }
    (void)sender.send(static_cast<int>(id));
  }

 private:
  std::mutex mu_;
  std::map<uint64_t, base::OneShotSender<int>> senders_;
};

// What the actor saw, shared with the test.
struct ActorLog {
  bool stopped = false;  // the stop signal fired or was dropped
  int executed = 0;
};

// An actor that holds every command unanswered until it stops, then answers each with its
// position in arrival order and ends with `cleanup` (a failure text) as its outcome.
asio::awaitable<ActorOutcome> holding_actor(base::ChannelReceiver<TestCommand> commands,
                                            base::StopReceiver stop, std::shared_ptr<ActorLog> log,
                                            std::optional<std::string> cleanup) {
  std::vector<TestCommand> held;
  for (;;) {
    auto pick = co_await base::wait_stop_or_next(stop, commands);
    if (auto* command = std::get_if<TestCommand>(&pick)) {
      held.push_back(std::move(*command));
      continue;
    }
    if (std::holds_alternative<base::Stopped>(pick)) log->stopped = true;
    break;
  }
  commands.close();
  for (size_t i = 0; i < held.size(); ++i) (void)held[i].reply.send(static_cast<int>(i));
  if (cleanup) co_return Err(ActorCleanupFailure{*cleanup});
  co_return ActorOutcome();
}

// An actor that ends by itself at once: with success, a cleanup failure, or a fault.
asio::awaitable<ActorOutcome> ending_actor(int how) {
  if (how == 1) co_return Err(ActorCleanupFailure{"closing failed"});
  if (how == 2) throw std::runtime_error("actor fault");
  co_return ActorOutcome();
}

asio::awaitable<Result<Response, ServerError>> await_reply(uint64_t id,
                                                           base::OneShotReceiver<int> reply) {
  auto got = co_await base::wait_reply(reply);
  if (!got) co_return Err(error_of(ServerError::Kind::kActorStopped));
  co_return Response::success(id, json{{"n", *got}});
}

asio::awaitable<Result<Response, ServerError>> throwing_task() {
  throw std::runtime_error("task fault");
  co_return Response{};
}

asio::awaitable<Result<Response, ServerError>> failing_task() {
  co_return Err(error_of(ServerError::Kind::kSerializeResponse, "bad value"));
}

// "ping", "shutdown", "defer" (a command held by the actor), "hold" (a reply the test releases),
// "ready" (a reply already given),
// "defer-failed", "defer-throws", "fatal", "gone" (waits until the reader's side is gone), and
// "big" (a result string of params bytes).
Result<RequestDisposition, ServerError> handle(Request request, Channel& channel,
                                               Releases& releases, std::latch* gone) {
  const uint64_t id = request.id;
  if (request.method == "gone") {
    gone->wait();
    return Respond{Response::success(id, json::object())};
  }
  if (request.method == "hold") return Defer{await_reply(id, releases.hold(id))};
  if (request.method == "ready") {
    auto [sender, receiver] = base::make_oneshot<int>();
    (void)sender.send(7);
    return Defer{await_reply(id, std::move(receiver))};
  }
  if (request.method == "ping") return Respond{Response::success(id, json::object())};
  if (request.method == "shutdown") return Shutdown{id};
  if (request.method == "fatal") return Err(error_of(ServerError::Kind::kActorStopped));
  if (request.method == "defer-throws") return Defer{throwing_task()};
  if (request.method == "defer-failed") return Defer{failing_task()};
  if (request.method == "big") {
    return Respond{Response::success(id, json(std::string(request.params.get<size_t>(), 'x')))};
  }
  auto [sender, receiver] = base::make_oneshot<int>();
  if (!channel.try_send(TestCommand{std::move(sender)})) {
    return Respond{Response::failure(id, ErrorCode::kServerBusy)};
  }
  return Defer{await_reply(id, std::move(receiver))};
}

struct Harness {
  std::shared_ptr<ReaderScript> script = std::make_shared<ReaderScript>();
  std::shared_ptr<ActorLog> log = std::make_shared<ActorLog>();
  std::optional<std::string> cleanup;
  int ending = -1;  // >= 0: the actor ends by itself (see ending_actor)
  RecordingOutput output;
  Releases releases;
  std::shared_ptr<std::latch> gone = std::make_shared<std::latch>(1);

  void step(ReaderEvent event, std::function<void()> before = {},
            std::function<void(base::BridgeThreadSide<ReaderEvent>&)> after = {}) {
    script->steps.push_back(ReaderStep{std::move(event), std::move(before), std::move(after)});
  }

  Result<void, ServerError> run() {
    Seams seams;
    seams.handle_request = [this](Request request, Channel& channel) {
      return handle(std::move(request), channel, releases, gone.get());
    };
    if (ending >= 0) {
      seams.actor_body = [how = ending](base::ChannelReceiver<TestCommand>, base::StopReceiver,
                                        base::BlockingPool&) { return ending_actor(how); };
    } else {
      seams.actor_body = [log = log, cleanup = cleanup](base::ChannelReceiver<TestCommand> c,
                                                        base::StopReceiver s, base::BlockingPool&) {
        return holding_actor(std::move(c), std::move(s), log, cleanup);
      };
    }
    auto result = run_server<TestCommand>(output, std::move(seams), scripted(script));
    script->unblock.count_down();  // a detached reader may go now
    return result;
  }
};

const std::string kOk1 = R"({"id":1,"ok":true,"result":{}})";

// Every row of the table of what ends the loop and which error is then reported.
TEST(ServerLoopTest, ReportsTheErrorOfWhatEndedTheLoop) {
  const ServerError cleanup_failed =
      error_of(ServerError::Kind::kActorFailed, "snapshot actor cleanup failed: closing failed");
  const ServerError read_failed = error_of(ServerError::Kind::kReadRequest, "broken input");
  struct Case {
    std::string name;
    std::function<void(Harness&)> setup;
    Result<void, ServerError> reported;
    std::vector<std::string> written;
    bool actor_stopped;
  };
  const std::vector<Case> cases = {
      {"end of input",
       [](Harness& h) {
         h.step(req(1, "ping"));
         h.step(EndOfInput{});
       },
       {},
       {kOk1},
       true},
      {"end of input, cleanup fails",
       [](Harness& h) {
         h.cleanup = "closing failed";
         h.step(req(1, "defer"));
         h.step(EndOfInput{});
       },
       Err(cleanup_failed),
       {},
       true},
      {"reader error wins over a failed cleanup",
       [&](Harness& h) {
         h.cleanup = "closing failed";
         h.step(req(1, "defer"));
         h.step(read_failed);
       },
       Err(read_failed),
       {},
       true},
      {"event channel closed",
       [](Harness& h) {
         h.cleanup = "closing failed";
         h.step(req(1, "ping"));
       },
       Err(error_of(ServerError::Kind::kReaderStopped)),
       {kOk1},
       true},
      {"shutdown",
       [](Harness& h) {
         h.step(req(1, "defer"));
         h.step(req(2, "shutdown"));
       },
       {},
       {R"({"id":1,"ok":true,"result":{"n":0}})", R"({"id":2,"ok":true,"result":{}})"},
       true},
      {"shutdown, cleanup fails: nothing more is written",
       [](Harness& h) {
         h.cleanup = "closing failed";
         h.step(req(1, "ping"));
         h.step(req(2, "defer"));
         h.step(req(3, "shutdown"));
       },
       Err(cleanup_failed),
       {kOk1},
       true},
      {"fatal handler error",
       [](Harness& h) {
         h.cleanup = "closing failed";
         h.step(req(1, "defer"));
         h.step(req(2, "fatal"));
         h.script->end = ReaderScript::End::kBlock;
       },
       Err(error_of(ServerError::Kind::kActorStopped)),
       {},
       true},
      {"response write error",
       [](Harness& h) {
         h.output.fail_at = 1;
         h.step(req(1, "ping"));
         h.step(req(2, "ping"));
         h.script->end = ReaderScript::End::kBlock;
       },
       Err(error_of(ServerError::Kind::kWriteResponse, "Broken pipe (os error 32)")),
       {kOk1},
       true},
      {"deferred task throws",
       [](Harness& h) {
         h.step(req(1, "defer-throws"));
         h.script->end = ReaderScript::End::kBlock;
       },
       Err(error_of(ServerError::Kind::kResponseTaskPanicked)),
       {},
       true},
      {"deferred task fails",
       [](Harness& h) {
         h.step(req(1, "defer-failed"));
         h.script->end = ReaderScript::End::kBlock;
       },
       Err(error_of(ServerError::Kind::kSerializeResponse, "bad value")),
       {},
       true},
      {"permit cannot be delivered",
       [](Harness& h) {
         // The handler answers only once the reader's side is gone.
         h.step(req(1, "gone"), {}, [gone = h.gone](base::BridgeThreadSide<ReaderEvent>& bridge) {
           { auto dropped = std::move(bridge); }
           gone->count_down();
         });
       },
       Err(error_of(ServerError::Kind::kReaderStopped)),
       {kOk1},
       true},
      {"actor ends by itself",
       [](Harness& h) {
         h.ending = 0;
         h.script->end = ReaderScript::End::kBlock;
       },
       Err(error_of(ServerError::Kind::kActorStopped)),
       {},
       false},
      {"actor ends with a cleanup failure",
       [](Harness& h) {
         h.ending = 1;
         h.script->end = ReaderScript::End::kBlock;
       },
       Err(cleanup_failed),
       {},
       false},
      {"actor task fails",
       [](Harness& h) {
         h.ending = 2;
         h.script->end = ReaderScript::End::kBlock;
       },
       Err(error_of(ServerError::Kind::kActorFailed,
                    "snapshot actor task failed: task failed: actor fault")),
       {},
       false},
      {"reader panics: the join's verdict replaces the loop's",
       [](Harness& h) {
         h.step(req(1, "ping"));
         h.script->end = ReaderScript::End::kThrow;
       },
       Err(error_of(ServerError::Kind::kReaderPanicked)),
       {kOk1},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.setup(h);
    auto result = h.run();
    EXPECT_EQ(result, c.reported);
    if (!result && !c.reported) {
      EXPECT_EQ(result.error().message(), c.reported.error().message());
    }
    EXPECT_EQ(h.output.bodies, c.written);
    EXPECT_EQ(h.log->stopped, c.actor_stopped);
  }
}

// Deferred answers are written as they complete, an immediate answer may overtake them, and
// every one still owed at shutdown is written before the shutdown reply.
TEST(ServerLoopTest, WritesDeferredAnswersInCompletionOrderBeforeTheShutdownReply) {
  Harness h;
  h.step(req(1, "defer"));  // answered by the actor when it stops
  h.step(req(2, "hold"));
  h.step(req(3, "hold"));
  h.step(req(4, "ping"), [&] {
    h.releases.release(3);
    h.output.wait_written(1);
  });
  h.step(req(5, "shutdown"), [&] {
    h.releases.release(2);
    h.output.wait_written(3);
  });
  h.step(req(6, "ping"));  // never read
  ASSERT_EQ(h.run(), (Result<void, ServerError>()));
  EXPECT_THAT(h.output.bodies, ::testing::ElementsAre(R"({"id":3,"ok":true,"result":{"n":3}})",
                                                      R"({"id":4,"ok":true,"result":{}})",
                                                      R"({"id":2,"ok":true,"result":{"n":2}})",
                                                      R"({"id":1,"ok":true,"result":{"n":0}})",
                                                      R"({"id":5,"ok":true,"result":{}})"));
  EXPECT_TRUE(h.log->stopped);
}

// A deferred answer whose reply is already there is written before the reader may read the next
// request, so answering it does not wait on waking the reader thread; a held one lets the reader
// go on (above).
TEST(ServerLoopTest, WritesADeferredAnswerReadyAtOnceBeforeTheNextRead) {
  Harness h;
  std::vector<size_t> written_at_read;
  auto note = [&] { written_at_read.push_back(h.output.written()); };
  h.step(req(1, "ready"));
  h.step(req(2, "ready"), note);
  h.step(req(3, "ping"), note);
  h.step(EndOfInput{}, note);
  ASSERT_EQ(h.run(), (Result<void, ServerError>()));
  EXPECT_EQ(written_at_read, (std::vector<size_t>{1, 2, 3}));
  EXPECT_THAT(h.output.bodies, ::testing::ElementsAre(R"({"id":1,"ok":true,"result":{"n":7}})",
                                                      R"({"id":2,"ok":true,"result":{"n":7}})",
                                                      R"({"id":3,"ok":true,"result":{}})"));
}

// An answer too large for a frame becomes "internal_error" and the server goes on; one of exactly
// the limit is written as it is.
TEST(ServerLoopTest, AnswersInternalErrorForAResponseOverTheFrameLimit) {
  const size_t overhead = R"({"id":1,"ok":true,"result":""})"s.size();
  Harness h;
  h.step(req(1, "big", kMaxFrameLen - overhead + 1));
  h.step(req(2, "big", kMaxFrameLen - overhead));
  h.step(req(3, "ping"));
  h.step(EndOfInput{});
  ASSERT_EQ(h.run(), (Result<void, ServerError>()));
  ASSERT_EQ(h.output.bodies.size(), 3u);
  EXPECT_EQ(h.output.bodies[0], R"({"id":1,"ok":false,"error":"internal_error"})");
  EXPECT_EQ(h.output.bodies[1].size(), kMaxFrameLen);
  EXPECT_EQ(h.output.bodies[1], R"({"id":2,"ok":true,"result":")" +
                                    std::string(kMaxFrameLen - overhead, 'x') + R"("})");
  EXPECT_EQ(h.output.bodies[2], R"({"id":3,"ok":true,"result":{}})");
}

}  // namespace
}  // namespace vorlan::server
