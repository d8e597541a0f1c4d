#include "src/upload/throughput_estimate.h"

#include <gtest/gtest.h>

#include <functional>

namespace vorlan::upload {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Wall = ThroughputEstimate::WallTime;

constexpr uint64_t kMiB = 1'048'576;
const Wall kT0 = Wall(seconds(1'700'000'000));

// An estimate of rate 524,288 from 2 MiB sent unlimited in 4 s at kT0.
ThroughputEstimate seeded() {
  ThroughputEstimate e;
  e.record_chunk_success(kT0, 2 * kMiB, 0, seconds(4));
  return e;
}

// The edge cases of the estimate, each a history of sends and what it leaves, with an injected
// wall clock.
TEST(ThroughputEstimateTest, Table) {
  struct Row {
    std::string name;
    std::function<void(ThroughputEstimate&)> history;
    EstimateKind kind;
    double rate;
    bool probe;
    uint64_t limit_at_t1;  // the next chunk's limit, asked 10 s after kT0
  };
  const Wall t1 = kT0 + seconds(10);
  const Row rows[] = {
      {"new estimate", [](auto&) {}, EstimateKind::kNoEstimate, 0, false, 0},
      {"first chunk under 1 MiB gives no sample",
       [](auto& e) { e.record_chunk_success(kT0, kMiB - 1, 0, seconds(1)); },
       EstimateKind::kNoEstimate, 0, false, 0},
      {"2 MiB in 4 s", [](auto& e) { e = seeded(); }, EstimateKind::kEstimate, 524'288, false,
       78'643},
      {"exactly 1 MiB gives a sample",
       [](auto& e) { e.record_chunk_success(kT0, kMiB, 0, seconds(2)); }, EstimateKind::kEstimate,
       524'288, false, 78'643},
      {"a 1.5 s sample is smoothed",
       [](auto& e) {
         e = seeded();
         e.record_chunk_success(kT0, kMiB, 0, milliseconds(1500));
       },
       EstimateKind::kEstimate, 576'716.8, false, 86'507},
      {"a sample twice the rate makes a candidate",
       [](auto& e) {
         e = seeded();
         e.record_chunk_success(kT0, 2 * kMiB, 0, seconds(2));
       },
       EstimateKind::kCandidate, 681'574.4, true, 0},
      {"ratio exactly 1.5 makes a candidate",
       [](auto& e) {
         e = seeded();
         e.record_chunk_success(kT0, 3 * kMiB / 2 * 2, 0, seconds(4));  // 786,432 B/s
       },
       EstimateKind::kCandidate, 524'288 + 0.3 * 262'144, true, 0},
      {"a candidate confirmed at ratio exactly 1.25",
       [](auto& e) {
         e = seeded();
         e.record_chunk_success(kT0, 2 * kMiB, 0, seconds(2));  // candidate 1,048,576
         e.record_chunk_success(kT0, 5 * kMiB, 0, seconds(4));  // 1,310,720 = 1.25 x
       },
       EstimateKind::kEstimate, 1'310'720, false, 196'608},
      {"a candidate dropped by an unlimited send without a sample",
       [](auto& e) {
         e = seeded();
         e.record_chunk_success(kT0, 2 * kMiB, 0, seconds(2));
         e.record_chunk_success(kT0, 10, 0, seconds(1));
       },
       EstimateKind::kEstimate, 681'574.4, true, 0},
      {"a limited send exactly twice its expected time probes",
       [](auto& e) {
         e = seeded();
         e.record_chunk_success(kT0, 78'643, 78'643, seconds(2));
       },
       EstimateKind::kEstimate, 524'288, true, 0},
      {"a limited send just under twice does not",
       [](auto& e) {
         e = seeded();
         e.record_chunk_success(kT0, 78'643, 78'643, seconds(2) - nanoseconds(1000));
       },
       EstimateKind::kEstimate, 524'288, false, 78'643},
      {"11 limited sends still allow a limited one",
       [](auto& e) {
         e = seeded();
         for (int i = 0; i < 11; ++i) e.record_chunk_success(kT0, 1000, 78'643, milliseconds(10));
       },
       EstimateKind::kEstimate, 524'288, false, 78'643},
      {"12 limited sends force an unlimited one",
       [](auto& e) {
         e = seeded();
         for (int i = 0; i < 12; ++i) e.record_chunk_success(kT0, 1000, 78'643, milliseconds(10));
       },
       EstimateKind::kEstimate, 524'288, false, 0},
      {"a deadline probes",
       [](auto& e) {
         e = seeded();
         e.request_probe();
       },
       EstimateKind::kEstimate, 524'288, true, 0},
      {"a rate under 6.67 gives 1",
       [](auto& e) { e.record_chunk_success(kT0, kMiB, 0, seconds(200'000)); },
       EstimateKind::kEstimate, 5.24288, false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ThroughputEstimate e;
    row.history(e);
    EXPECT_EQ(e.kind(), row.kind);
    if (row.kind != EstimateKind::kNoEstimate) {
      EXPECT_DOUBLE_EQ(e.rate(), row.rate);
    }
    EXPECT_EQ(e.probe_unlimited(), row.probe);
    EXPECT_EQ(e.chunk_rate_limit(t1), row.limit_at_t1);
  }
}

// Stamps an hour (last send) or two hours (last unlimited send) old force an unlimited send, a
// second short of it does not; a clock set back counts as recent. An unlimited send an hour after
// the last forgets the old estimate and starts from its own sample.
TEST(ThroughputEstimateTest, StampAges) {
  ThroughputEstimate e = seeded();
  EXPECT_EQ(e.chunk_rate_limit(kT0 + seconds(3599)), 78'643u);
  EXPECT_EQ(e.chunk_rate_limit(kT0 + seconds(3600)), 0u);
  EXPECT_EQ(e.chunk_rate_limit(kT0 - seconds(3600)), 78'643u);  // clock set back

  // Limited sends keep the last send recent, so the two-hour rule decides.
  ThroughputEstimate limited = seeded();
  limited.record_chunk_success(kT0 + seconds(7000), 1000, 78'643, milliseconds(10));
  EXPECT_EQ(limited.chunk_rate_limit(kT0 + seconds(7199)), 78'643u);
  EXPECT_EQ(limited.chunk_rate_limit(kT0 + seconds(7200)), 0u);

  ThroughputEstimate later = seeded();
  later.record_chunk_success(kT0 + seconds(3600), 2 * kMiB, 0, seconds(1));
  EXPECT_EQ(later.kind(), EstimateKind::kEstimate);
  EXPECT_DOUBLE_EQ(later.rate(), 2'097'152);  // the new sample, not smoothed
  ThroughputEstimate set_back = seeded();
  set_back.record_chunk_success(kT0 - seconds(3600), 2 * kMiB, 0, seconds(1));
  EXPECT_DOUBLE_EQ(set_back.rate(), 524'288 + 0.3 * (2'097'152 - 524'288));  // kept, smoothed

  ThroughputEstimate saturating;
  for (int i = 0; i < 3; ++i) saturating.record_chunk_success(kT0, 1, 1, nanoseconds(1));
  EXPECT_EQ(saturating.limited_count(), 3u);
}

}  // namespace
}  // namespace vorlan::upload
