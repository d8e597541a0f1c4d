/*
 * Runs real passes of a snapshotter over a temporary tree with its writer replaced by a fake, and
 * checks what the pass asks of the writer, what it records and what state it leaves. A test fills
 * the change buffer or sets the full-scan flag, runs a pass inside a span, then reads the fake's
 * calls, the metrics and the span's fields. The failure test runs two passes on one fixture,
 * because the flags and paths left by the first decide the mode of the second. The submodule test
 * looks instead at the object sources that a pass adds to the shadow repository.
 */
#include "src/engine/snapshot_pass.h"

#include <gtest/gtest.h>

#include "src/base/metrics.h"
#include "src/base/trace.h"
#include "src/engine/fake_writer_test.h"
#include "src/engine/snapshotter.h"
#include "tests/support/submodule_repos.h"
#include "tests/support/testing.h"

namespace vorlan::engine {
namespace {

using testing_support::FakeWriter;
using Labels = base::metrics::Labels;

// Takes the value at once, so a literal must be a path that try_from_bstr accepts.
RelPathBuf p(std::string_view bytes) { return RelPathBuf::try_from_bstr(bytes).value(); }

// Members are destroyed in reverse order, so the temporary directory outlives the snapshotter that
// works in it.
struct PassFixture {
  testing::TempDir tmp;
  std::unique_ptr<Snapshotter> s;
  FakeWriter writer;
  base::metrics::ScopedTestRecorder metrics;
  std::shared_ptr<base::trace::TestSubscriber> traces =
      std::make_shared<base::trace::TestSubscriber>();
  // Initialised from `traces`, so it must stay declared below it.
  base::trace::DefaultGuard trace_guard{traces};

  // The default capacity is far above the few paths a test records; a test of overflow passes a
  // small one.
  explicit PassFixture(uint64_t capacity = 50000) {
    testing::make_dirs(tmp / "tree");
    SnapshotterConfig config;
    config.base_dir = tmp / "base";
    config.codebase_uuid = "u";
    config.max_pending_changes = capacity;
    auto opened =
        Snapshotter::open(tmp / "tree", std::move(config), ignore::UserEnv{.home = tmp / "home"});
    EXPECT_TRUE(opened.has_value());
    s = std::move(*opened);
    s->set_writer_for_testing(writer.fn());
  }

  // One pass inside a span, as the engine thread runs it.
  Result<SnapshotResult> pass() {
    // field() looks values up under this same span name, so the two strings must change together.
    base::trace::Span span("snapshot");
    return s->snapshot(SnapshotOptions::defaults());
  }

  std::optional<base::trace::FieldValue> field(std::string_view name) {
    return traces->field("snapshot", name);
  }
};

Labels labels(std::string outcome, bool overflowed, std::string strategy) {
  return {{"outcome", std::move(outcome)},
          {"buffer_overflowed", overflowed ? "true" : "false"},
          {"tree_strategy", std::move(strategy)}};
}

// Which mode a pass runs in and what it records, by what the buffer and the flags hold.
TEST(SnapshotPassTest, ModeMetricsAndTraceFieldsFollowThePendingChanges) {
  // With the capacity of 3 set below, two paths fit and four overflow. Overflow, a changed ignore
  // file and the flag are each tried alone, to show that any one of them is enough for a full
  // pass.
  const struct {
    std::string_view what;
    std::vector<std::string_view> paths;
    bool needs_full_scan;
    SnapshotMode::Kind mode;
    bool overflowed;
    bool ignore_changed;
  } cases[] = {
      {"nothing pending", {}, false, SnapshotMode::Kind::kIncremental, false, false},
      {"two paths", {"a", "b/c"}, false, SnapshotMode::Kind::kIncremental, false, false},
      {"overflow", {"a", "b", "c", "d"}, false, SnapshotMode::Kind::kFull, true, false},
      {"ignore file only", {"src/.quokkaignore"}, false, SnapshotMode::Kind::kFull, false, true},
      {"full scan asked", {"a"}, true, SnapshotMode::Kind::kFull, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each row keeps calls and metrics from adding up, which the exact counts
    // below rely on.
    PassFixture f(3);
    // The fake reports an incremental tree even in the full rows: the strategy label follows the
    // writer's result, not the mode of the scan.
    f.writer.result = SnapshotResult{.tree_strategy = TreeStrategy::kIncremental};
    for (std::string_view path : c.paths) f.s->changes.record_canonical(p(path));
    f.s->needs_full_scan = c.needs_full_scan;
    ASSERT_TRUE(f.pass().has_value());
    ASSERT_EQ(f.writer.calls.size(), 1u);
    EXPECT_EQ(f.writer.calls[0].mode, c.mode);
    // A full scan is not a full rebuild: with no failed pass before it, even a kFull pass leaves
    // this false.
    EXPECT_FALSE(f.writer.calls[0].full_rebuild);
    // Overflow drops the count as well as the paths: four paths at capacity 3 are reported as 0,
    // not 3 or 4.
    const uint64_t pending = c.overflowed ? 0 : c.paths.size();
    if (c.mode == SnapshotMode::Kind::kIncremental) {
      EXPECT_EQ(f.writer.calls[0].paths.size(), pending);
    }
    EXPECT_EQ(f.metrics->counter_total(kSnapshotAttemptsMetric,
                                       labels("success", c.overflowed, "incremental")),
              1u);
    EXPECT_EQ(f.metrics->histogram_values(kSnapshotDurationMetric).size(), 1u);
    EXPECT_EQ(f.metrics->histogram_values(kSnapshotPendingChangesMetric),
              std::vector<double>{static_cast<double>(pending)});
    EXPECT_EQ(f.field("pending_changes"), base::trace::FieldValue(pending));
    EXPECT_EQ(f.field("buffer_overflowed"), base::trace::FieldValue(c.overflowed));
    EXPECT_EQ(f.field("ignore_source_changed"), base::trace::FieldValue(c.ignore_changed));
    // The traced field tells whether the pass ran in full, not what the flag held: in the overflow
    // row the flag is false and the field true.
    EXPECT_EQ(f.field("needs_full_scan"),
              base::trace::FieldValue(c.mode == SnapshotMode::Kind::kFull));
    EXPECT_FALSE(f.s->needs_full_scan);
    EXPECT_FALSE(f.s->last_pass_failed);
    EXPECT_EQ(f.s->changes.size(), 0u);
  }
}

// However the writer fails, by a returned error or by a fault on its way to the job's boundary,
// the pass gives its paths back, records the error, and the next pass rebuilds in full with
// retry; a success then clears both flags.
TEST(SnapshotPassTest, AFailedPassGivesItsPathsBackAndTheNextRebuildsInFull) {
  for (const bool fault : {false, true}) {
    SCOPED_TRACE(fault ? "fault" : "returned error");
    PassFixture f;
    f.s->changes.record_canonical(p("a"));
    // This path also sets the buffer's submodule mark, so the test can see that the mark comes
    // back with the paths.
    f.s->changes.record_canonical(p(".gitmodules"));
    if (fault) {
      f.writer.throw_fault = true;
      // The exception leaves no result to inspect, yet the checks after the branch still apply, so
      // the pass must restore its state while unwinding too.
      EXPECT_THROW(f.pass(), std::runtime_error);
    } else {
      f.writer.fail_with =
          base::Error(base::RefError{.kind = base::RefError::Kind::kConcurrentUpdate,
                                     .refname = "refs/quokka/snapshots/head"});
      auto failed = f.pass();
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error().message(),
                "concurrent update to reference refs/quokka/snapshots/head");
      EXPECT_EQ(f.field("error.message"), base::trace::FieldValue(failed.error().message()));
      auto stack = f.field("error.stack");
      ASSERT_TRUE(stack.has_value());
      EXPECT_TRUE(std::get<std::string>(stack->variant()).starts_with("at ")) << "the pass's place";
    }
    EXPECT_TRUE(f.s->needs_full_scan);
    EXPECT_TRUE(f.s->last_pass_failed);
    EXPECT_EQ(f.s->changes.size(), 2u);
    EXPECT_TRUE(f.s->changes.submodules_changed());
    // "n/a" is spelled out instead of using kNoTreeStrategy, so a change to the constant's value
    // fails here.
    EXPECT_EQ(f.metrics->counter_total(kSnapshotAttemptsMetric, labels("error", false, "n/a")), 1u);

    f.writer.throw_fault = false;
    f.writer.fail_with.reset();
    f.writer.result = SnapshotResult{.tree_strategy = TreeStrategy::kFull};
    ASSERT_TRUE(f.pass().has_value());
    // The failed call counts too, so the retry is calls[1].
    ASSERT_EQ(f.writer.calls.size(), 2u);
    EXPECT_EQ(f.writer.calls[1].mode, SnapshotMode::Kind::kFull);
    EXPECT_TRUE(f.writer.calls[1].full_rebuild);
    EXPECT_FALSE(f.s->needs_full_scan);
    EXPECT_FALSE(f.s->last_pass_failed);
    EXPECT_EQ(f.s->changes.size(), 0u);
    EXPECT_EQ(f.metrics->counter_total(kSnapshotAttemptsMetric, labels("success", false, "full")),
              1u);
    // The failed pass records its count as well, and the retry takes the same two paths again: one
    // sample of 2 from each.
    EXPECT_EQ(f.metrics->histogram_values(kSnapshotPendingChangesMetric),
              (std::vector<double>{2, 2}));
  }
}

// A changed ".gitmodules" makes a new submodule's objects directory an object source; a listed
// submodule whose objects directory does not exist adds none.
TEST(SnapshotPassTest, ChangedGitmodulesAddsNewSubmoduleObjectSources) {
  PassFixture f;
  const std::string tree = f.tmp / "tree";
  // Taken after the open but before the submodule exists, so the checks below measure only what
  // the passes add.
  const size_t before = f.s->shadow.borrow_external()->source_count();
  testing::make_repo_with_file(tree + "/sub", "s.txt", "in the submodule\n");
  testing::write_file(tree + "/.gitmodules",
                      "[submodule \"sub\"]\n\tpath = sub\n\turl = x\n"
                      "[submodule \"gone\"]\n\tpath = gone\n\turl = y\n");
  testing::make_dirs(tree + "/gone");
  // Resolves to "nowhere" in the tree, which is never created, so this submodule is listed but has
  // no objects directory.
  testing::write_file(tree + "/gone/.git", "gitdir: ../nowhere\n");
  f.s->changes.record_canonical(p(".gitmodules"));
  ASSERT_TRUE(f.pass().has_value());
  EXPECT_EQ(f.s->shadow.borrow_external()->source_count(), before + 1);
  ASSERT_FALSE(f.s->shadow.submodules().empty());
  EXPECT_EQ(f.s->shadow.submodules()[0].path.str(), "sub");
  // The output ends in a newline; the first 40 characters are the hex id.
  std::string blob = testing::git(tree + "/sub", {"rev-parse", "HEAD:s.txt"}).out.substr(0, 40);
  // Looking up a blob committed in the submodule shows that the new source is really searched, not
  // just counted.
  EXPECT_TRUE(f.s->shadow.exists(*git::ObjectId::from_hex(blob)));

  // Seen again: compared with the stored list, nothing is added twice.
  f.s->changes.record_canonical(p(".gitmodules"));
  ASSERT_TRUE(f.pass().has_value());
  EXPECT_EQ(f.s->shadow.borrow_external()->source_count(), before + 1);
}

}  // namespace
}  // namespace vorlan::engine
