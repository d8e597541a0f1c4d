/*
 * Calls handle_command directly on the test's own thread, against a real Snapshotter over a
 * temporary directory, and then inspects what each command left behind. Path batches show up in
 * the engine's change buffer, jobs in the epoch that LoopState carries from one command to the
 * next.
 */
#include "src/engine/coordinator.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/engine/snapshotter.h"
#include "tests/support/testing.h"

namespace vorlan::engine::coordinator {
namespace {

// The engine's tree and base directory lie inside `tmp`, so callers declare `tmp` first and it is
// destroyed after the engine.
std::unique_ptr<Snapshotter> open_engine(const testing::TempDir& tmp) {
  testing::make_dirs(tmp / "tree");
  SnapshotterConfig config;
  config.base_dir = tmp / "base";
  config.codebase_uuid = "cb";
  auto opened = Snapshotter::open(tmp / "tree", std::move(config),
                                  ignore::UserEnv{.home = tmp / "home", .xdg_config_home = {}});
  EXPECT_TRUE(opened.has_value()) << opened.error().debug();
  return std::move(*opened);
}

SnapshotCommand batch(std::vector<std::string> paths, bool overflowed = false) {
  return SnapshotCommand{
      SnapshotCommand::ChangedPaths{.paths = std::move(paths), .overflowed = overflowed}};
}

// Each path of a batch is taken or skipped on its own; the buffer's flags follow the paths that
// set them, also in an overflow marker.
TEST(CoordinatorTest, BatchesRecordEveryValidPath) {
  // In the first case "d" follows two rejected paths and is still recorded. In the last, the path
  // itself is dropped but still sets the ignore flag.
  const struct {
    std::string_view what;
    std::vector<std::string> paths;
    bool overflowed;
    std::vector<std::string> recorded;
    bool ignore_changed, submodules_changed;
  } cases[] = {
      {"invalid paths skipped alone",
       {"a", "", "b/../c", "d", "/e"},
       false,
       {"a", "d"},
       false,
       false},
      {"flags",
       {".gitmodules", "x/.quokkaignore", "sub/.gitmodules"},
       false,
       {".gitmodules", "sub/.gitmodules", "x/.quokkaignore"},
       true,
       true},
      {"overflow marker", {"x/.quokkaignore"}, true, {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir tmp;
    std::unique_ptr<Snapshotter> s = open_engine(tmp);
    LoopState state;
    EXPECT_TRUE(handle_command(*s, state, batch(c.paths, c.overflowed)));
    std::vector<std::string> recorded;
    for (const RelPathBuf& p : s->changes.paths()) recorded.push_back(p.str());
    // The expected lists are in byte order, so the buffer's own order does not matter:
    // "x/.quokkaignore" is sent second but compared last.
    std::sort(recorded.begin(), recorded.end());
    EXPECT_EQ(recorded, c.recorded);
    EXPECT_EQ(s->changes.buffer_overflowed(), c.overflowed);
    EXPECT_EQ(s->changes.ignore_source_changed(), c.ignore_changed);
    EXPECT_EQ(s->changes.submodules_changed(), c.submodules_changed);
    EXPECT_EQ(state.snapshot_epoch, 0u);
  }
}

// Only snapshot jobs move the epoch; a job is released before the next command runs.
TEST(CoordinatorTest, SnapshotJobsCountTheEpoch) {
  testing::TempDir tmp;
  std::unique_ptr<Snapshotter> s = open_engine(tmp);
  LoopState state;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  for (bool is_snapshot : {true, false, true}) {
    handle_command(*s, state,
                   SnapshotCommand{SnapshotCommand::Job{
                       .is_snapshot = is_snapshot, .run = [token](Snapshotter&) { ++*token; }}});
  }
  // With the test's own reference gone, only a job closure still held somewhere could keep the
  // token alive; the engine and the loop state both still exist here.
  token.reset();
  EXPECT_TRUE(watch.expired());
  // The jobs true, false, true take the epoch from 0 to 1, 1 and 2.
  EXPECT_EQ(state.snapshot_epoch, 2u);
}

}  // namespace
}  // namespace vorlan::engine::coordinator
