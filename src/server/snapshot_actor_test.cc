// The snapshot actor against a fake service: alone, driven command by command, and inside the
// whole server with the real dispatch, a scripted reader and a recording output.
#include "src/server/snapshot_actor.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/base/async_runtime.h"
#include "src/server/dispatch.h"
#include "src/server/fake_service_test.h"
#include "src/server/scripted_reader_test.h"
#include "src/server/server.h"
#include "tests/support/asio_run.h"

namespace vorlan::server {
namespace {

using json = nlohmann::json;
using Build = FakeControl::Build;
using manager::CodebaseKind;

SnapshotServiceConfig config(std::optional<std::string> backend = std::nullopt) {
  return SnapshotServiceConfig{"auth", "/s/state.json", "/s/base", 1, std::move(backend)};
}

upload::UploadCredentials credentials() { return upload::UploadCredentials{"t", {{"x-a", "b"}}}; }

// (g++ 12 miscompiles braced lists inside coroutines: lists are built out here.)
std::vector<DesiredCodebase> desired_a() { return {DesiredCodebase{"/w/a", CodebaseKind::kKind1}}; }

// The actor on its own: commands offered and replies awaited by the test's coroutine.
struct ActorRig {
  std::unique_ptr<base::Runtime> runtime = std::move(base::Runtime::create("actor-test").value());
  std::shared_ptr<FakeControl> control = std::make_shared<FakeControl>();
  std::optional<actor::CommandSender> commands;
  std::optional<base::StopSender> stop;
  base::TaskHandle<ActorOutcome> task;

  ActorRig() {
    auto [sender, receiver] =
        base::make_channel<actor::SnapshotCommand>(runtime->executor(), kActorQueueCapacity);
    auto [stop_sender, stop_receiver] = base::make_stop_signal();
    commands.emplace(std::move(sender));
    stop.emplace(std::move(stop_sender));
    task = base::spawn_task(runtime->executor(),
                            run_snapshot_actor(std::move(receiver), std::move(stop_receiver),
                                               runtime->pool(), FakeService::factory(control)));
  }

  template <typename Body>
  auto run(Body& body) {
    return testing::run_awaitable(runtime->context(), body());
  }
};

// "ok", the reply's wire code, or "dropped".
template <typename T>
asio::awaitable<std::string> outcome(
    Result<actor::ReplyReceiver<T>, actor::ActorQueueError> queued) {
  if (!queued) co_return std::string("not queued");
  auto receiver = std::move(*queued);
  auto reply = co_await base::wait_reply(receiver);
  if (!reply) co_return std::string("dropped");
  if (!*reply) co_return std::string(error_code_name(error_code_for(reply->error())));
  co_return std::string("ok");
}

std::string cleanup_text(const base::TaskResult<ActorOutcome>& end) {
  if (!end) return "task: " + end.error().message();
  if (!*end) return end->error().text;
  return "ok";
}

// Which command may run in which state: one service at most, a failed or faulting construction
// leaves none, and snapshots wait for a successful reconciliation.
TEST(SnapshotActorTest, ServesCommandsByTheServiceState) {
  ActorRig rig;
  rig.control->builds = {Build::kRefused, Build::kThrows};
  const auto manual = manager::SnapshotReason::manual();
  const std::vector<SnapshotServiceError> refusals = {
      SnapshotServiceError::of(SnapshotServiceErrorKind::kInvalidCodebases)};
  auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
    auto& c = *rig.commands;
    std::vector<std::string> got;
    got.push_back(co_await outcome(actor::try_get_state(c)));
    got.push_back(co_await outcome(actor::try_snapshot(c, manual)));
    got.push_back(co_await outcome(actor::try_initialize(c, config())));
    got.push_back(co_await outcome(actor::try_initialize(c, config())));
    got.push_back(co_await outcome(actor::try_initialize(c, config())));
    got.push_back(co_await outcome(actor::try_initialize(c, config("https://b.example/"))));
    got.push_back(co_await outcome(actor::try_snapshot(c, manual)));
    rig.control->reconciles.push_back(Err(refusals[0]));
    got.push_back(co_await outcome(actor::try_reconcile_codebases(c, desired_a())));
    got.push_back(co_await outcome(actor::try_snapshot(c, manual)));
    got.push_back(
        co_await outcome(actor::try_reconcile_codebases(c, std::vector<DesiredCodebase>())));
    got.push_back(co_await outcome(actor::try_snapshot(c, manual)));
    got.push_back(co_await outcome(actor::try_trigger_upload(c, credentials())));
    (void)rig.stop->send(std::monostate{});
    got.push_back(cleanup_text(co_await rig.task.join()));
    co_return got;
  };
  EXPECT_THAT(rig.run(body),
              ::testing::ElementsAre("not_initialized", "not_initialized", "invalid_configuration",
                                     "internal_error", "ok", "already_initialized",
                                     "codebases_not_reconciled", "invalid_codebases",
                                     "codebases_not_reconciled", "ok", "ok",
                                     // the first service stays: it has no uploads
                                     "upload_disabled", "ok"));
  EXPECT_EQ(rig.control->built, 1);
  EXPECT_TRUE(rig.control->closed);
}

struct NullSubscriber final : base::trace::Subscriber {
  void new_span(uint64_t, std::string_view, uint64_t) override {}
  void record(uint64_t, std::string_view, const base::trace::FieldValue&) override {}
  void close_span(uint64_t) override {}
};

// The service is built on the blocking pool under the trace dispatcher of the actor's task.
TEST(SnapshotActorTest, BuildsTheServiceUnderTheActorsTraceDispatcher) {
  auto subscriber = std::make_shared<NullSubscriber>();
  base::trace::DefaultGuard traced(subscriber);  // the runtime runs on this thread
  ActorRig rig;
  auto body = [&]() -> asio::awaitable<std::string> {
    co_return co_await outcome(actor::try_initialize(*rig.commands, config()));
  };
  EXPECT_EQ(rig.run(body), "ok");
  EXPECT_EQ(rig.control->construction_dispatch, subscriber);
}

// The stop signal wins over a command that is ready with it; a dropped stop sender counts as
// fired; once every sender is gone the service is closed without a stop.
TEST(SnapshotActorTest, StopsBeforeTheNextCommand) {
  for (const bool fire : {true, false}) {
    SCOPED_TRACE(fire ? "fired" : "dropped");
    ActorRig rig;
    auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
      auto queued = actor::try_get_state(*rig.commands);  // would answer not_initialized if run
      if (fire) (void)rig.stop->send(std::monostate{});
      rig.stop.reset();
      std::vector<std::string> got;
      got.push_back(co_await outcome(std::move(queued)));
      got.push_back(cleanup_text(co_await rig.task.join()));
      co_return got;
    };
    EXPECT_THAT(rig.run(body), ::testing::ElementsAre("shutting_down", "ok"));
  }
  ActorRig rig;
  auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    got.push_back(co_await outcome(actor::try_initialize(*rig.commands, config())));
    rig.commands.reset();
    got.push_back(cleanup_text(co_await rig.task.join()));
    co_return got;
  };
  EXPECT_THAT(rig.run(body), ::testing::ElementsAre("ok", "ok"));
  EXPECT_TRUE(rig.control->closed);
  EXPECT_TRUE(rig.stop.has_value());
}

// Waits, by yielding to the runtime, until the uploader has started `count` cycles.
asio::awaitable<void> cycles_started(FakeControl& control, size_t count) {
  while (control.cycle_codebases.size() < count) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

std::string code_of_cycle(const upload::CycleOutcome& cycle) {
  return cycle ? "ok" : std::string(error_code_name(error_code_for(cycle.error())));
}

asio::awaitable<std::string> flush(actor::CommandSender& commands) {
  auto queued = actor::try_flush_pending_uploads(commands, credentials());
  auto receiver = std::move(*queued);
  auto reply = co_await base::wait_reply(receiver);
  if (!reply || !*reply) co_return std::string("flush refused");
  upload::PendingUploadFlush pending = std::move(**reply);
  co_return code_of_cycle(co_await pending.wait());
}

// Triggers are queued without waiting and refused while one is queued; a flush waits for room and
// answers with its own cycle's outcome; closing the service with a flush queued answers it
// "internal_error".
TEST(SnapshotActorTest, HandsUploadCyclesToTheUploader) {
  ActorRig rig;
  auto cycle = rig.control->hold("cycle");
  rig.control->cycles = {Err(upload::TriggerUploadError::incomplete_count(1)),   // first trigger
                         {},                                                     // second trigger
                         {},                                                     // first flush
                         Err(upload::TriggerUploadError::incomplete_count(2))};  // second flush
  auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
    auto& c = *rig.commands;
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::string> got;
    got.push_back(co_await outcome(actor::try_initialize(c, config("https://b.example/"))));
    got.push_back(co_await outcome(actor::try_reconcile_codebases(c, desired_a())));
    got.push_back(co_await outcome(actor::try_trigger_upload(c, credentials())));
    co_await cycles_started(*rig.control, 1);  // held at the gate
    got.push_back(co_await outcome(actor::try_trigger_upload(c, credentials())));  // queued
    got.push_back(co_await outcome(actor::try_trigger_upload(c, credentials())));  // refused
    auto first = base::spawn_task(executor, flush(c));  // waits for room behind the second
    cycle->open();
    got.push_back(co_await outcome(actor::try_get_state(c)));
    auto first_end = co_await first.join();
    got.push_back(first_end ? *first_end : std::string("fault"));
    got.push_back(co_await flush(c));
    // A held cycle with a flush queued behind it when the service closes.
    cycle = rig.control->hold("cycle");
    got.push_back(co_await outcome(actor::try_trigger_upload(c, credentials())));
    co_await cycles_started(*rig.control, 5);
    auto last = base::spawn_task(executor, flush(c));
    co_await asio::post(executor, asio::use_awaitable);  // its command is queued
    (void)rig.stop->send(std::monostate{});
    got.push_back(cleanup_text(co_await rig.task.join()));
    auto last_end = co_await last.join();
    got.push_back(last_end ? *last_end : std::string("fault"));
    co_return got;
  };
  EXPECT_THAT(rig.run(body),
              ::testing::ElementsAre("ok", "ok", "ok", "ok", "server_busy", "ok", "ok",
                                     "internal_error", "ok", "ok", "internal_error"));
  ASSERT_EQ(rig.control->cycle_codebases.size(), 5u);
  EXPECT_EQ(rig.control->cycle_codebases[0].at(0).path, "/w/a");
}

// An uploader task that ends by a fault fails the actor's clean-up, after everything else of the
// service was stopped all the same.
TEST(SnapshotActorTest, ReportsAFailedUploaderTaskAtClose) {
  ActorRig rig;
  rig.control->cycle_faults = {true};
  auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
    auto& c = *rig.commands;
    std::vector<std::string> got;
    got.push_back(co_await outcome(actor::try_initialize(c, config("http://b.example/"))));
    got.push_back(co_await outcome(actor::try_trigger_upload(c, credentials())));
    co_await cycles_started(*rig.control, 1);
    (void)rig.stop->send(std::monostate{});
    got.push_back(cleanup_text(co_await rig.task.join()));
    co_return got;
  };
  EXPECT_THAT(rig.run(body),
              ::testing::ElementsAre("ok", "ok",
                                     "snapshot uploader task failed: task failed: cycle fault"));
  EXPECT_TRUE(rig.control->manager_stopped);
}

// The whole server: the real dispatch and actor, a fake service.
struct ServerRig {
  std::shared_ptr<ReaderScript> script = std::make_shared<ReaderScript>();
  std::shared_ptr<FakeControl> control = std::make_shared<FakeControl>();
  RecordingOutput output;

  void step(ReaderEvent event, std::function<void()> before = {},
            std::function<void(base::BridgeThreadSide<ReaderEvent>&)> after = {}) {
    script->steps.push_back(ReaderStep{std::move(event), std::move(before), std::move(after)});
  }

  Result<void, ServerError> run(ServerSeams<actor::SnapshotCommand>::ActorBody actor_body = {}) {
    ServerSeams<actor::SnapshotCommand> seams;
    seams.handle_request = handle_request;
    seams.actor_body = actor_body ? std::move(actor_body)
                                  : [factory = FakeService::factory(control)](
                                        base::ChannelReceiver<actor::SnapshotCommand> commands,
                                        base::StopReceiver stop, base::BlockingPool& pool) {
                                      return run_snapshot_actor(std::move(commands),
                                                                std::move(stop), pool, factory);
                                    };
    auto result = run_server(output, std::move(seams), scripted(script));
    script->unblock.count_down();
    return result;
  }
};

// Params arrive parsed: numbers are unsigned, as the reader builds them.
const json kInit = json::parse(
    R"({"authId":"a","codebaseUuidStatePath":"/s/state.json","snapshotsBaseDir":"/s/base",)"
    R"("environment":1})");
const json kApply = json::parse(R"({"codebases":[{"path":"/w/a","kind":1}]})");
const std::string kInitAnswer =
    R"({"id":1,"ok":true,"result":{"state":{"isWithinStorageBudget":true,"tracked":[]}}})";
const std::string kApplyAnswer =
    R"({"id":2,"ok":true,"result":{"rejected":[],"state":{"isWithinStorageBudget":true,"tracked":)"
    R"([{"codebaseUuid":"00000000-0000-4000-8000-000000000000","environment":1,"kind":1,)"
    R"("path":"/w/a"}]}}})";

std::string answer(uint64_t id, const char* code) {
  return R"({"id":)" + std::to_string(id) + R"(,"ok":false,"error":")" + code + R"("})";
}

// With a command held and 32 waiting, the next stateful request is refused at once and a ping is
// answered; at shutdown the held command is answered normally, the 32 "shutting_down", and the
// shutdown reply comes last.
TEST(SnapshotActorTest, RefusesTheThirtyThirdQueuedCommandAndDrainsAtShutdown) {
  ServerRig rig;
  auto reconcile = rig.control->hold("reconcile");
  rig.step(req(1, "initialize", kInit));
  rig.step(req(2, "apply_codebase_specs", kApply), [&] { rig.output.wait_written(1); });
  for (uint64_t id = 3; id <= 35; ++id) {
    rig.step(req(id, "get_state"), id == 3
                                       ? std::function<void()>([&] { reconcile->wait_reached(); })
                                       : std::function<void()>());
  }
  rig.step(req(36, "ping"));
  rig.step(req(37, "shutdown"), {}, [&](base::BridgeThreadSide<ReaderEvent>& bridge) {
    (void)bridge.send(EndOfInput{});  // room again: the shutdown request was taken
    reconcile->open();
  });
  ASSERT_EQ(rig.run(), (Result<void, ServerError>()));
  std::vector<std::string> expected = {kInitAnswer, answer(35, "server_busy"),
                                       R"({"id":36,"ok":true,"result":{}})", kApplyAnswer};
  for (uint64_t id = 3; id <= 34; ++id) expected.push_back(answer(id, "shutting_down"));
  expected.push_back(R"({"id":37,"ok":true,"result":{}})");
  EXPECT_EQ(rig.output.bodies, expected);
}

// A ping sent after a flush is answered while the flush's cycle still runs.
TEST(SnapshotActorTest, AnswersAPingWhileAFlushWaitsForItsCycle) {
  ServerRig rig;
  auto cycle = rig.control->hold("cycle");
  rig.control->cycles = {{}};
  json init = kInit;
  init["backendUrl"] = "https://b.example/";
  rig.step(req(1, "initialize", init));
  rig.step(req(2, "apply_codebase_specs", kApply), [&] { rig.output.wait_written(1); });
  rig.step(req(3, "flush_pending_uploads", json::parse(R"(["t",{"x-a":"b"}])")),
           [&] { rig.output.wait_written(2); });
  rig.step(req(4, "ping"), [&] { cycle->wait_reached(); });
  rig.step(req(5, "shutdown"), [&] {
    rig.output.wait_written(3);
    cycle->open();
  });
  ASSERT_EQ(rig.run(), (Result<void, ServerError>()));
  EXPECT_THAT(rig.output.bodies,
              ::testing::ElementsAre(kInitAnswer, kApplyAnswer, R"({"id":4,"ok":true,"result":{}})",
                                     R"({"id":3,"ok":true,"result":{}})",
                                     R"({"id":5,"ok":true,"result":{}})"));
}

asio::awaitable<ActorOutcome> dropping_actor(base::ChannelReceiver<actor::SnapshotCommand> commands,
                                             base::StopReceiver stop) {
  for (;;) {
    auto pick = co_await base::wait_stop_or_next(stop, commands);
    if (!std::holds_alternative<actor::SnapshotCommand>(pick)) co_return ActorOutcome();
  }
}

// A command whose reply is dropped unanswered ends the server.
TEST(SnapshotActorTest, AReplyDroppedUnansweredIsFatal) {
  ServerRig rig;
  rig.step(req(1, "get_state"));
  rig.script->end = ReaderScript::End::kBlock;
  auto result = rig.run(
      [](base::ChannelReceiver<actor::SnapshotCommand> commands, base::StopReceiver stop,
         base::BlockingPool&) { return dropping_actor(std::move(commands), std::move(stop)); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "snapshot actor stopped unexpectedly");
  EXPECT_TRUE(rig.output.bodies.empty());
}

}  // namespace
}  // namespace vorlan::server
