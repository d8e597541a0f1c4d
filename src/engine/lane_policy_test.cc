#include "src/engine/lane_policy.h"

#include <latch>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/metrics.h"

namespace vorlan::engine {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

SchedulerPolicy default_policy(const LaneClock& clock) {
  return SchedulerPolicy(clock, LaneLimits{}, seconds(300),
                         base::RepackLaneConfig::shadow_defaults(),
                         base::RepackLaneConfig::blob_defaults());
}

// A worker handle without a thread; finished when the test sets its flag.
WorkerHandle flag_worker(std::shared_ptr<WorkerDone>& done) {
  done = std::make_shared<WorkerDone>();
  return WorkerHandle(base::NamedThread(), done);
}

std::vector<Lane> lanes_of(const std::vector<LaunchRequest>& launches) {
  std::vector<Lane> out;
  for (const auto& l : launches) out.push_back(l.lane);
  return out;
}

// Both repack lanes are due at once, the scan one interval after start; a skipped lane waits its
// full interval; with nothing configured the engine waits without a deadline.
TEST(SchedulerPolicyTest, FirstIterationAndIntervals) {
  FakeLaneClock clock;
  SchedulerPolicy policy = default_policy(clock);
  EXPECT_EQ(policy.deadline(), seconds(0));
  EXPECT_EQ(lanes_of(policy.take_launches()),
            (std::vector<Lane>{Lane::kBlobRepack, Lane::kShadowRepack}));
  policy.on_skipped(Lane::kBlobRepack);
  policy.on_skipped(Lane::kShadowRepack);
  EXPECT_EQ(policy.deadline(), seconds(90));
  clock.advance(seconds(90));
  EXPECT_EQ(lanes_of(policy.take_launches()), (std::vector<Lane>{Lane::kShadowRepack}));
  policy.on_skipped(Lane::kShadowRepack);
  EXPECT_EQ(policy.deadline(), seconds(90));
  for (int i = 0; i < 2; ++i) {
    clock.advance(seconds(90));
    EXPECT_EQ(lanes_of(policy.take_launches()), (std::vector<Lane>{Lane::kShadowRepack}));
    policy.on_skipped(Lane::kShadowRepack);
  }
  clock.advance(seconds(29));
  EXPECT_EQ(policy.deadline(), seconds(1));
  EXPECT_TRUE(policy.take_launches().empty());
  clock.advance(seconds(1));
  EXPECT_EQ(lanes_of(policy.take_launches()), (std::vector<Lane>{Lane::kScan}));
  policy.on_success(Lane::kScan);
  clock.advance(seconds(300));
  EXPECT_EQ(lanes_of(policy.take_launches()),
            (std::vector<Lane>{Lane::kBlobRepack, Lane::kShadowRepack, Lane::kScan}));

  SchedulerPolicy nothing(clock, LaneLimits{}, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(nothing.deadline(), LaneDuration::max());
  EXPECT_TRUE(nothing.take_launches().empty());
}

// While a worker is out the engine looks at the watchdogs at least every 30 s, and a requested
// rescan is due at once unless a scan is out.
TEST(SchedulerPolicyTest, DeadlineWhileWorkersAreOut) {
  FakeLaneClock clock;
  SchedulerPolicy policy(clock, LaneLimits{}, seconds(300), std::nullopt, std::nullopt);
  EXPECT_EQ(policy.deadline(), seconds(300));
  std::shared_ptr<WorkerDone> done;
  policy.on_started(Lane::kScan, policy.take_run_id(Lane::kScan), flag_worker(done));
  EXPECT_EQ(policy.deadline(), seconds(30));
  policy.request_rescan();
  EXPECT_EQ(policy.deadline(), seconds(30));
  EXPECT_TRUE(policy.take_launches().empty());
  policy.on_success(Lane::kScan);
  EXPECT_EQ(policy.deadline(), seconds(0));
  EXPECT_EQ(policy.take_launches(), (std::vector<LaunchRequest>{{Lane::kScan, true}}));
  EXPECT_FALSE(policy.rescan_requested());
}

// Failures in a row back off 30, 60, 120, 300, then 600 s; a success resets the count.
TEST(SchedulerPolicyTest, BackoffTableResetBySuccess) {
  FakeLaneClock clock;
  SchedulerPolicy policy = default_policy(clock);
  const seconds want[] = {seconds(30),  seconds(60),  seconds(120),
                          seconds(300), seconds(600), seconds(600)};
  const LaneDuration interval = *policy.interval(Lane::kShadowRepack);
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    policy.on_failure(Lane::kShadowRepack);
    EXPECT_EQ(policy.lane(Lane::kShadowRepack).consecutive_failures, i + 1);
    EXPECT_EQ(policy.time_until_due(Lane::kShadowRepack, interval), want[i]);
    clock.advance(want[i]);
    EXPECT_EQ(policy.time_until_due(Lane::kShadowRepack, interval), seconds(0));
  }
  policy.on_success(Lane::kShadowRepack);
  EXPECT_EQ(policy.lane(Lane::kShadowRepack).consecutive_failures, 0u);
  policy.on_failure(Lane::kShadowRepack);
  EXPECT_EQ(policy.time_until_due(Lane::kShadowRepack, interval), seconds(30));
  policy.on_long_failure(Lane::kShadowRepack);
  EXPECT_EQ(policy.time_until_due(Lane::kShadowRepack, interval), seconds(21600));
  EXPECT_EQ(policy.lane(Lane::kShadowRepack).consecutive_failures, 2u);
}

// A run of exactly the limit is fine; one second more times it out (counted with its lane); the
// lane stays unscheduled while its thread lives, a late result is not its run's any more, and
// once the thread ends the lane backs off by the table for that one failure.
TEST(SchedulerPolicyTest, WatchdogTimesOutAndWaitsForTheThread) {
  const struct {
    Lane lane;
    seconds limit;
  } cases[] = {{Lane::kScan, seconds(600)}, {Lane::kBlobRepack, seconds(1800)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(lane_name(c.lane)));
    base::metrics::ScopedTestRecorder metrics;
    FakeLaneClock clock;
    SchedulerPolicy policy = default_policy(clock);
    std::shared_ptr<WorkerDone> done;
    const uint64_t run = policy.take_run_id(c.lane);
    policy.on_started(c.lane, run, flag_worker(done));
    clock.advance(c.limit);
    policy.check_watchdogs();
    EXPECT_TRUE(policy.is_current(c.lane, run));
    clock.advance(seconds(1));
    policy.check_watchdogs();
    EXPECT_FALSE(policy.is_current(c.lane, run));
    EXPECT_TRUE(std::holds_alternative<LaneTimedOut>(policy.lane(c.lane).state));
    const base::metrics::Labels label{{"lane", std::string(lane_name(c.lane))}};
    EXPECT_EQ(metrics->counter_total("codebase_snapshot.client.maintenance.worker_timeout", label),
              1u);
    clock.advance(seconds(3600));
    policy.check_watchdogs();
    EXPECT_TRUE(policy.out(c.lane));
    EXPECT_EQ(policy.time_until_due(c.lane, seconds(1)), LaneDuration::max());
    done->set();
    policy.check_watchdogs();
    ASSERT_TRUE(std::holds_alternative<LaneBackoff>(policy.lane(c.lane).state));
    EXPECT_EQ(policy.time_until_due(c.lane, seconds(1)), seconds(30));
    EXPECT_EQ(policy.lane(c.lane).consecutive_failures, 1u);
    EXPECT_EQ(metrics->counter_total("codebase_snapshot.client.maintenance.worker_timeout", label),
              1u);
  }
}

// Run ids grow per lane and are never reused.
TEST(SchedulerPolicyTest, RunIdsGrowPerLane) {
  FakeLaneClock clock;
  SchedulerPolicy policy = default_policy(clock);
  EXPECT_EQ(policy.take_run_id(Lane::kScan), 0u);
  EXPECT_EQ(policy.take_run_id(Lane::kScan), 1u);
  EXPECT_EQ(policy.take_run_id(Lane::kBlobRepack), 0u);
  std::shared_ptr<WorkerDone> done;
  policy.on_started(Lane::kScan, 1, flag_worker(done));
  EXPECT_TRUE(policy.is_current(Lane::kScan, 1));
  EXPECT_FALSE(policy.is_current(Lane::kScan, 0));
  EXPECT_FALSE(policy.is_current(Lane::kBlobRepack, 1));
}

}  // namespace
}  // namespace vorlan::engine
