// Upload cycles through the uploader task's handle, over a stand-in manager and the test server.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <thread>

#include "src/upload/stand_in_manager_test.h"
#include "src/upload/uploader.h"
#include "tests/support/asio_run.h"
#include "tests/support/test_backend.h"

namespace vorlan::upload {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::run_awaitable;
using testing::TestBackend;
using testing_support::StandInManager;

const std::string kA = "0b3e5a52-3c4d-4f51-9a2b-8d7c6e5f4a31";
const std::string kB = "1b3e5a52-3c4d-4f51-9a2b-8d7c6e5f4a31";
const std::string kC = "2b3e5a52-3c4d-4f51-9a2b-8d7c6e5f4a31";

manager::CodebaseSpec codebase_of(std::string uuid) {
  return manager::CodebaseSpec{.codebase_uuid = std::move(uuid),
                               .path = "/src",
                               .environment = 1,
                               .kind = manager::CodebaseKind::kKind1};
}

UploadCredentials credentials(std::string token = "t", std::string editor = "1") {
  return UploadCredentials{.auth_token = std::move(token), .headers = {{"x-editor", editor}}};
}

class UploaderCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend().running());
    backend().reset();
    manager_ = std::make_shared<StandInManager>(root_.path());
    handle_.emplace(spawn_uploader(io_.get_executor(), manager_, backend().http_url(), pool_));
  }
  void TearDown() override {
    if (handle_) run_awaitable(io_, handle_->close());
  }
  static TestBackend& backend() { return TestBackend::shared(); }

  CycleOutcome flush(std::vector<manager::CodebaseSpec> codebases,
                     UploadCredentials creds = credentials()) {
    PendingUploadFlush pending = handle_->prepare_flush(std::move(creds), std::move(codebases));
    return run_awaitable(io_, pending.wait());
  }
  // Starts a flush's wait as a task; its outcome lands in `out`.
  std::unique_ptr<PendingUploadFlush> start_flush(std::vector<manager::CodebaseSpec> codebases,
                                                  std::optional<CycleOutcome>& out) {
    auto pending = std::make_unique<PendingUploadFlush>(
        handle_->prepare_flush(credentials(), std::move(codebases)));
    asio::co_spawn(io_, pending->wait(),
                   [&out](std::exception_ptr, CycleOutcome outcome) { out = std::move(outcome); });
    return pending;
  }
  template <typename Pred>
  void run_until(Pred done) {
    io_.restart();
    while (!done()) io_.run_one();
  }

  asio::io_context io_;
  base::BlockingPool pool_{"upload-test", 2};
  vorlan::testing::TempDir root_;
  std::shared_ptr<StandInManager> manager_;
  std::optional<UploaderHandle> handle_;
};

// A trigger during a cycle is taken; a second one before the task takes it is refused; a flush
// waits behind the queued trigger and answers for its own cycle.
TEST_F(UploaderCycleTest, TriggersAndFlushesQueue) {
  manager_->hold(io_.get_executor());
  ASSERT_TRUE(handle_->trigger(credentials(), {codebase_of(kA)}).has_value());
  run_until([&] { return manager_->waiting(); });
  ASSERT_TRUE(handle_->trigger(credentials(), {codebase_of(kA)}).has_value());
  auto busy = handle_->trigger(credentials(), {codebase_of(kA)});
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), TriggerUploadError::already_pending());
  EXPECT_EQ(busy.error().message(), "an upload cycle is already pending");

  std::optional<CycleOutcome> flushed;
  auto pending = start_flush({codebase_of(kB)}, flushed);
  manager_->will_generate(Err(manager::ManagerError(manager::WorkerChannelClosed{})));
  manager_->release();
  run_until([&] { return flushed.has_value(); });
  // The first cycle failed its generation, so the queued trigger skipped kA in back-off; the
  // flush's own cycle, for kB, is what the flush answers.
  EXPECT_TRUE(flushed->has_value());
  EXPECT_EQ(manager_->log, (std::vector<std::string>{"generate " + kA, "generate " + kB}));
}

// Of three codebases the second fails; the third still goes up and the cycle counts one failure.
// A cycle whose client cannot be set up counts every codebase and touches no table; the next
// one with good credentials builds the client afresh.
TEST_F(UploaderCycleTest, CycleOutcomes) {
  manager_->will_generate(manager_->stage(kA, "aaaa"));
  manager_->will_generate(std::optional<manager::PackfileResult>());  // kA: nothing more
  manager_->will_generate(Err(manager::ManagerError(manager::WorkerChannelClosed{})));
  manager_->will_generate(manager_->stage(kC, "cccc"));
  auto outcome = flush({codebase_of(kA), codebase_of(kB), codebase_of(kC)});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), TriggerUploadError::incomplete_count(1));
  EXPECT_EQ(outcome.error().message(), "1 codebase upload(s) did not complete");
  json calls = backend().calls(8);
  std::vector<std::string> ids;
  for (const json& c : calls) {
    if (c["method"] == "CompletePackfileUpload") ids.push_back(c["request"]["codebaseId"]);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{kA, kC}));

  backend().reset();
  manager_->log.clear();
  UploadCredentials managed{.auth_token = "t", .headers = {{"X-Request-Id", "1"}}};
  auto refused = flush({codebase_of(kA), codebase_of(kB), codebase_of(kC)}, managed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), TriggerUploadError::incomplete_count(3));
  EXPECT_TRUE(manager_->log.empty());
  auto empty = flush({}, managed);
  EXPECT_EQ(empty.error(), TriggerUploadError::incomplete_count(1));
  // The back-off of kB is still there: a trigger skips it, a flush does not.
  ASSERT_TRUE(handle_->trigger(credentials(), {codebase_of(kB)}).has_value());
  EXPECT_TRUE(flush({}).has_value());  // runs after the trigger; prunes every table
  EXPECT_EQ(manager_->log, std::vector<std::string>{});
  EXPECT_TRUE(flush({codebase_of(kB)}).has_value());
  EXPECT_EQ(manager_->log, std::vector<std::string>{"generate " + kB});
}

// New credentials apply from the next cycle on, over the same connection.
TEST_F(UploaderCycleTest, CredentialsRefreshInPlace) {
  manager_->will_generate(manager_->stage(kA, "one"));
  ASSERT_TRUE(flush({codebase_of(kA)}, credentials("t", "1")).has_value());
  manager_->will_generate(manager_->stage(kA, "two"));
  ASSERT_TRUE(flush({codebase_of(kA)}, credentials("u", "2")).has_value());
  json calls = backend().calls(7);
  ASSERT_EQ(calls.size(), 7u);
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    bool second = i >= 4;
    EXPECT_EQ(calls[i]["connection"], calls[0]["connection"]);
    EXPECT_EQ(calls[i]["headers"]["x-editor"], second ? "2" : "1");
    EXPECT_EQ(calls[i]["headers"]["authorization"], second ? "Bearer u" : "Bearer t");
  }
}

// Closing the handle during a delayed chunk: the running flush and the one queued behind it end
// "stopped", the request is abandoned, and the staged pack is still removed.
TEST_F(UploaderCycleTest, CloseCutsTheUploadShort) {
  backend().add_rule("UploadPackfileChunk", {{"delayMs", 5000}}, 1);
  manager::PackfileResult pack = manager_->stage(kA, "0123456789");
  manager_->will_generate(pack);
  std::optional<CycleOutcome> running, queued;
  auto first = start_flush({codebase_of(kA)}, running);
  auto second = start_flush({codebase_of(kB)}, queued);
  // Close once the chunk is at the server.
  bool at_server = false;
  std::thread watcher([&] {
    EXPECT_TRUE(backend().wait_inflight("UploadPackfileChunk"));
    asio::post(io_, [&at_server] { at_server = true; });
  });
  run_until([&] { return at_server; });
  watcher.join();
  auto closed = run_awaitable(io_, handle_->close());
  handle_.reset();
  EXPECT_TRUE(closed.has_value());
  run_until([&] { return running.has_value() && queued.has_value(); });
  EXPECT_EQ(*running, Err(TriggerUploadError::stopped()));
  EXPECT_EQ(*queued, Err(TriggerUploadError::stopped()));
  EXPECT_FALSE(std::filesystem::exists(pack.path));
  json calls = backend().calls(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2]["aborted"], true);
  EXPECT_EQ(std::ranges::count(manager_->log, "generate " + kB), 0);
}

// A handle dropped without close stops nothing: the command still queued runs, and its flush
// answers for it.
TEST_F(UploaderCycleTest, DroppedHandleRunsWhatIsQueued) {
  manager_->hold(io_.get_executor());
  ASSERT_TRUE(handle_->trigger(credentials(), {codebase_of(kA)}).has_value());
  run_until([&] { return manager_->waiting(); });
  std::optional<CycleOutcome> flushed;
  auto pending = start_flush({codebase_of(kB)}, flushed);
  io_.poll();
  handle_.reset();
  manager_->release();
  run_until([&] { return flushed.has_value(); });
  EXPECT_TRUE(flushed->has_value());
  EXPECT_EQ(manager_->log, (std::vector<std::string>{"generate " + kA, "generate " + kB}));
}

}  // namespace
}  // namespace vorlan::upload
