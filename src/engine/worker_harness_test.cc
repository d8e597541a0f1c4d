#include "src/engine/worker_harness.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "src/base/metrics.h"
#include "src/base/trace.h"
#include "src/engine/lane_fixture_test.h"

namespace vorlan::engine {
namespace {

using testing_support::Inbox;

// The OS name of a thread of this process whose full name we know, read from /proc.
std::vector<std::string> thread_comms() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    out.push_back(name);
  }
  return out;
}

// Each lane's worker runs on "jor-snapshot-{lane}" (cut to 15 bytes by the OS) below the
// engine's priority, with the launching thread's trace dispatcher, and sets its flag only after the
// job and its senders are gone.
TEST(WorkerHarnessTest, NamesTheThreadAndSetsTheFlagLast) {
  const struct {
    Lane lane;
    std::string full, os;
  } cases[] = {{Lane::kScan, "jor-snapshot-scan", "jor-snapshot-sc"},
               {Lane::kShadowRepack, "jor-snapshot-shadow_repack", "jor-snapshot-sh"},
               {Lane::kBlobRepack, "jor-snapshot-blob_repack", "jor-snapshot-bl"}};
  auto subscriber = std::make_shared<base::trace::TestSubscriber>();
  base::trace::DefaultGuard guard(subscriber);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full);
    Inbox inbox;
    std::latch inside(1), release(1);
    std::string seen_name;
    int seen_nice = 0;
    std::vector<std::string> comms;
    auto owned = std::make_shared<int>(7);
    std::weak_ptr<int> watch = owned;
    auto worker = spawn_worker(
        c.lane, 5, inbox.sender(), [&, owned = std::move(owned)](WorkerResultSender results) {
          seen_name = base::current_thread_name();
          errno = 0;
          seen_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
          base::trace::Span span("inside");
          comms = thread_comms();
          inside.count_down();
          release.wait();
          results(WorkerResult{.lane = c.lane, .run_id = 5});
        });
    ASSERT_TRUE(worker.has_value());
    inside.wait();
    EXPECT_FALSE(worker->finished());
    release.count_down();
    WorkerResult r = inbox.next();
    EXPECT_EQ(r.run_id, 5u);
    ASSERT_TRUE(worker->done()->wait_for(std::chrono::minutes(5)));
    EXPECT_TRUE(watch.expired());  // the job was gone before the flag was set
    EXPECT_EQ(worker->join(), nullptr);
    EXPECT_EQ(seen_name, c.full);
    EXPECT_EQ(seen_nice, std::min(19, ::getpriority(PRIO_PROCESS, 0) + kWorkerNice));
    EXPECT_NE(std::find(comms.begin(), comms.end(), c.os), comms.end());
    bool found = false;
    for (const auto& s : subscriber->spans()) found = found || s.name == "inside";
    EXPECT_TRUE(found);
  }
}

struct NotAnException {};

// A job that throws reaches the engine as WorkerFailed "worker panicked: {text}" (standard
// exceptions give their text, anything else "unknown panic"), after a report on standard error;
// the thread itself ends normally.
TEST(WorkerHarnessTest, AFaultBecomesAFailedResult) {
  const struct {
    std::string name;
    std::function<void()> thrower;
    std::string message;
  } cases[] = {
      {"runtime_error", [] { throw std::runtime_error("index copy broke"); },
       "worker panicked: index copy broke"},
      {"not an exception", [] { throw NotAnException{}; }, "worker panicked: unknown panic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::metrics::ScopedTestRecorder metrics;
    Inbox inbox;
    ::testing::internal::CaptureStderr();
    auto worker =
        spawn_worker(Lane::kScan, 3, inbox.sender(), [&](WorkerResultSender) { c.thrower(); });
    ASSERT_TRUE(worker.has_value());
    WorkerResult r = inbox.next();
    ASSERT_TRUE(worker->done()->wait_for(std::chrono::minutes(5)));
    EXPECT_EQ(worker->join(), nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.lane, Lane::kScan);
    EXPECT_EQ(r.run_id, 3u);
    ASSERT_TRUE(std::holds_alternative<WorkerFailed>(r.body));
    EXPECT_EQ(std::get<WorkerFailed>(r.body).message, c.message);
    EXPECT_NE(err.find("vorlan: internal fault in thread 'jor-snapshot-scan'"), std::string::npos)
        << err;
    EXPECT_TRUE(metrics->records().empty());  // no scan metric for a run that faulted
  }
  EXPECT_EQ(panic_message(nullptr), "unknown panic");
}

// A result sent after the engine has gone is dropped; the worker still ends normally.
TEST(WorkerHarnessTest, AGoneEngineDropsTheResult) {
  auto inbox = std::make_unique<Inbox>();
  WorkerResultSender sender = inbox->sender();
  inbox.reset();
  bool sent = true;
  auto worker = spawn_worker(Lane::kBlobRepack, 0, sender, [&](WorkerResultSender results) {
    sent = results(WorkerResult{.lane = Lane::kBlobRepack});
  });
  ASSERT_TRUE(worker.has_value());
  ASSERT_TRUE(worker->done()->wait_for(std::chrono::minutes(5)));
  EXPECT_EQ(worker->join(), nullptr);
  EXPECT_FALSE(sent);
}

// The program ends with `_exit` while engine threads may still hold the handle of a worker that
// has finished: nobody waits for an engine thread. Such a worker must be no thread left unjoined
// (ThreadSanitizer reports one as a leak when the process ends, and fails it).
TEST(WorkerHarnessTest, ProcessMayEndWhileTheHandleOfAFinishedWorkerIsHeld) {
  EXPECT_EXIT(
      {
        Inbox inbox;
        pid_t tid = 0;
        auto worker = spawn_worker(Lane::kBlobRepack, 1, inbox.sender(),
                                   [&](WorkerResultSender) { tid = ::gettid(); });
        if (!worker.has_value() || !worker->done()->wait_for(std::chrono::minutes(5))) _exit(2);
        // The worker's thread is gone from the process, its handle still held.
        const std::string task = "/proc/self/task/" + std::to_string(tid);
        while (std::filesystem::exists(task)) std::this_thread::yield();
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vorlan::engine
