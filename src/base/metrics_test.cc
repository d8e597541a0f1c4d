/*
 * Checks where samples go as recorders are installed, nested and removed, then that concurrent
 * recording loses none. Both tests use ScopedTestRecorder, so the global recorder is put back when
 * they end.
 */
#include "src/base/metrics.h"

#include <gtest/gtest.h>

#include "src/base/thread.h"

namespace vorlan::base::metrics {
namespace {

TEST(MetricsTest, RecordsReachTheInstalledRecorderOnly) {
  counter("codebase_snapshot.client.x");  // nothing installed: dropped
  {
    ScopedTestRecorder rec;
    counter("codebase_snapshot.client.snapshot.attempts", {{"outcome", "success"}});
    counter("codebase_snapshot.client.snapshot.attempts", {{"outcome", "success"}}, 2);
    counter("codebase_snapshot.client.snapshot.attempts", {{"outcome", "error"}});
    histogram("codebase_snapshot.client.snapshot.bytes_written", 0.0);
    histogram("codebase_snapshot.client.snapshot.bytes_written", 12.5);
    // Labels must match exactly: the default amount 1 plus 2 gives 3, and the "error" record is
    // left out.
    EXPECT_EQ(
        rec->counter_total("codebase_snapshot.client.snapshot.attempts", {{"outcome", "success"}}),
        3u);
    EXPECT_EQ(
        rec->counter_total("codebase_snapshot.client.snapshot.attempts", {{"outcome", "error"}}),
        1u);
    EXPECT_EQ(rec->histogram_values("codebase_snapshot.client.snapshot.bytes_written"),
              (std::vector<double>{0.0, 12.5}));
    {
      ScopedTestRecorder inner;
      counter("codebase_snapshot.client.snapshot.attempts", {{"outcome", "success"}});
      EXPECT_EQ(inner->records().size(), 1u);
    }
    // The outer recorder is back.
    counter("codebase_snapshot.client.snapshot.attempts", {{"outcome", "success"}});
    // Three counters and two histogram samples came before the inner guard and one counter after
    // it; the inner sample never reached this recorder.
    EXPECT_EQ(rec->records().size(), 6u);
  }
  // The outer guard restored the initial state, so there is no recorder to hand back.
  EXPECT_EQ(set_recorder(nullptr), nullptr);
}

// Any thread records into the one installed recorder.
TEST(MetricsTest, ThreadsShareTheRecorder) {
  ScopedTestRecorder rec;
  {
    ScopedThreads threads;
    for (int t = 0; t < 4; ++t) {
      threads.spawn("metrics-test", [] {
        for (int i = 0; i < 100; ++i) counter("c");
      });
    }
    // The total is read only after the threads have finished: 4 threads of 100 increments make
    // 400.
    threads.join();
  }
  EXPECT_EQ(rec->counter_total("c"), 400u);
}

}  // namespace
}  // namespace vorlan::base::metrics
