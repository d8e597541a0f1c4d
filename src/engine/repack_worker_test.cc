/*
 * Exercises the count of index files and the repack worker's whole exchange with its engine, on
 * real pack directories. run_with_answer plays the engine: it starts the worker with an inbox,
 * answers or drops the refresh request, and gathers results until the closing one arrives. The
 * tests then compare that list with the files left on disk and with the recorded metrics and span
 * fields.
 */
#include "src/engine/repack_worker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "src/base/metrics.h"
#include "src/base/trace.h"
#include "src/engine/lane_fixture_test.h"
#include "src/engine/worker_harness.h"
#include "tests/support/testing.h"

namespace vorlan::engine {
namespace {

using testing_support::files_ending;
using testing_support::Inbox;
using testing_support::make_packs;

// Only entries named "{stem}.idx" count, whatever their type; a missing directory counts 0.
TEST(CountIdxFilesTest, CountsEntriesWithTheIdxExtension) {
  testing::TempDir tmp;
  const std::string dir = tmp / "pack";
  testing::make_dirs(dir);
  // The name "..idx" has the stem "." and counts, while ".idx" has an empty stem and does not. The
  // match is case-sensitive, so "d.IDX" is left out too.
  for (const char* name :
       {"pack-a.idx", "b.idx", "..idx", "x.pack", ".idx", "c.idx.bak", "idx", "d.IDX", "e."}) {
    testing::write_file(dir + "/" + name, "");
  }
  testing::make_dirs(dir + "/sub.idx");
  ASSERT_EQ(::mkfifo((dir + "/fifo.idx").c_str(), 0644), 0);
  // pack-a.idx, b.idx, ..idx, sub.idx, fifo.idx
  EXPECT_EQ(count_idx_files(dir), 5u);
  EXPECT_EQ(count_idx_files(tmp / "missing"), 0u);
}

storage::GeometricRepacker repacker_for(const std::string& pack_dir) {
  return storage::GeometricRepacker{.pack_dir = pack_dir, .min_age = std::chrono::seconds(0)};
}

// Runs run_repack on a harness thread of `lane` and answers a refresh request with `answer`
// (nothing: the request is dropped unanswered).
struct RepackRun {
  std::vector<WorkerResult> results;
};

RepackRun run_with_answer(const std::string& pack_dir, bool blob,
                          std::optional<RefreshAck> answer) {
  Inbox inbox;
  RepackJob job{.repacker = repacker_for(pack_dir), .blob = blob, .run_id = 9};
  // The lane is read here because the lambda's capture below moves the job away.
  const Lane lane = job.lane();
  auto worker = spawn_worker(lane, 9, inbox.sender(),
                             [job = std::move(job)](WorkerResultSender results) mutable {
                               run_repack(std::move(job), results);
                             });
  EXPECT_TRUE(worker.has_value());
  RepackRun run;
  // A refresh request keeps the loop going; any other result is taken as the last one.
  while (true) {
    WorkerResult r = inbox.next();
    if (auto* request = std::get_if<RefreshRequest>(&r.body)) {
      if (answer) {
        EXPECT_TRUE(request->ack.send(*answer).has_value());
      } else {
        // Overwriting the ack destroys the one the worker is waiting on, so it learns that no
        // answer will come.
        request->ack = {};
      }
      // The ack has been used or dropped by now, so the list gets an empty request in its place,
      // under the same lane and run id.
      run.results.push_back(
          WorkerResult{.lane = r.lane, .run_id = r.run_id, .body = RefreshRequest{}});
      continue;
    }
    run.results.push_back(std::move(r));
    break;
  }
  // The last result is sent from inside the worker's body, so it can arrive before the thread has
  // ended.
  EXPECT_TRUE(worker->done()->wait_for(std::chrono::minutes(5)));
  EXPECT_EQ(worker->join(), nullptr);
  return run;
}

// The outcomes of one run: nothing to merge (no request), Proceed (superseded packs deleted),
// Abort and a dropped request (all kept); each with its attempt outcome, duration and span
// fields.
TEST(RepackWorkerTest, OutcomesFollowTheAcknowledgement) {
  // packs_left follows from the merge: five packs are merged into one new pack, so Proceed leaves
  // 5 + 1 - 5 = 1, and a run that keeps its sources leaves 5 + 1 = 6. With three packs nothing is
  // written and 3 remain. An aborted refresh counts as an "error" attempt, though it still arrives
  // as RepackFinished.
  const struct {
    std::string name;
    size_t packs;
    bool blob;
    std::optional<RefreshAck> answer;
    RepackOutcome::Kind kind;
    const char* attempt;
    size_t packs_left;
  } cases[] = {
      {"nothing to merge", 3, false, RefreshAck::kProceed, RepackOutcome::Kind::kNothingToMerge,
       "success", 3},
      {"proceed", 5, true, RefreshAck::kProceed, RepackOutcome::Kind::kMerged, "success", 1},
      {"abort", 5, false, RefreshAck::kAbort, RepackOutcome::Kind::kRefreshAborted, "error", 6},
      {"request dropped", 5, true, std::nullopt, RepackOutcome::Kind::kRefreshAborted, "error", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own recorder, subscriber and directory; with shared ones the expected
    // totals of exactly 1 would add up across cases.
    base::metrics::ScopedTestRecorder metrics;
    auto subscriber = std::make_shared<base::trace::TestSubscriber>();
    base::trace::DefaultGuard guard(subscriber);
    testing::TempDir tmp;
    const std::string pack_dir = tmp / "objects/pack";
    const auto ids = make_packs(tmp / "scratch", pack_dir, c.packs);
    const RepackRun run = run_with_answer(pack_dir, c.blob, c.answer);
    const bool merged_something = c.kind != RepackOutcome::Kind::kNothingToMerge;
    ASSERT_EQ(run.results.size(), merged_something ? 2u : 1u);
    if (merged_something) {
      EXPECT_TRUE(std::holds_alternative<RefreshRequest>(run.results[0].body));
    }
    const WorkerResult& last = run.results.back();
    EXPECT_EQ(last.lane, c.blob ? Lane::kBlobRepack : Lane::kShadowRepack);
    EXPECT_EQ(last.run_id, 9u);
    ASSERT_TRUE(std::holds_alternative<RepackFinished>(last.body));
    const RepackOutcome& outcome = std::get<RepackFinished>(last.body).outcome;
    EXPECT_EQ(outcome.kind, c.kind);
    // Each merging case starts with five packs, so the literal 5 has to change if a case with
    // another pack count is added. Both figures hold for aborted runs as well, because the merged
    // pack is already written when the answer comes.
    EXPECT_EQ(outcome.packs_merged, merged_something ? 5u : 0u);
    EXPECT_EQ(outcome.objects_written, merged_something ? ids.size() : 0u);

    EXPECT_EQ(files_ending(pack_dir, ".pack").size(), c.packs_left);
    EXPECT_EQ(files_ending(pack_dir, ".idx").size(), c.packs_left);
    const std::string target = c.blob ? "blob" : "shadow";
    EXPECT_EQ(metrics->counter_total("codebase_snapshot.client.repack.attempts",
                                     {{"outcome", c.attempt}, {"target", target}}),
              1u);
    EXPECT_EQ(metrics->histogram_values("codebase_snapshot.client.repack.duration_ms").size(), 1u);
    EXPECT_EQ(subscriber->field("repack_worker", "target"), base::trace::FieldValue(target));
    EXPECT_EQ(subscriber->field("repack_worker", "packs_merged"),
              base::trace::FieldValue(outcome.packs_merged));
    EXPECT_EQ(subscriber->field("repack_worker", "objects_written"),
              base::trace::FieldValue(outcome.objects_written));
    // Every object is still in some pack of the directory.
    for (const auto& pack : files_ending(pack_dir, ".pack")) {
      EXPECT_EQ(testing::git(tmp / "scratch", {"verify-pack", pack}).status, 0);
    }
  }
}

// A merge that fails is WorkerFailed with the merge error's text, after its error attempt; no
// refresh request is sent.
TEST(RepackWorkerTest, AMergeErrorIsAFailure) {
  base::metrics::ScopedTestRecorder metrics;
  testing::TempDir tmp;
  const std::string pack_dir = tmp / "objects/pack";
  make_packs(tmp / "scratch", pack_dir, 5);
  // One chosen pack's data cut short: the merge checks every pack before copying.
  const auto packs = files_ending(pack_dir, ".pack");
  // Git writes packs read-only, so the file must be made writable before it can be truncated.
  // Forty bytes keep the 12-byte pack header but lose the checksum at the end.
  testing::make_writable(packs[0]);
  ASSERT_EQ(::truncate(packs[0].c_str(), 40), 0);
  const RepackRun run = run_with_answer(pack_dir, false, RefreshAck::kProceed);
  ASSERT_EQ(run.results.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<WorkerFailed>(run.results[0].body));
  EXPECT_TRUE(std::get<WorkerFailed>(run.results[0].body)
                  .message.starts_with("geometric repack merge failed: "))
      << std::get<WorkerFailed>(run.results[0].body).message;
  EXPECT_EQ(metrics->counter_total("codebase_snapshot.client.repack.attempts",
                                   {{"outcome", "error"}, {"target", "shadow"}}),
            1u);
  // Still five: the failed merge deleted no source pack and left no new one behind.
  EXPECT_EQ(files_ending(pack_dir, ".pack").size(), 5u);
}

}  // namespace
}  // namespace vorlan::engine
