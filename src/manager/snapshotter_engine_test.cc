/*
 * Drives a real engine through the manager's interface over a scratch tree and checks what its
 * passes index, when it ends and how it answers errors. The open and each pass are waited for
 * before the next step, so sends, passes and index reads happen in a fixed order. The index is
 * read by a job sent through the engine's own handle.
 */
#include "src/manager/snapshotter_engine.h"

#include <gtest/gtest.h>

#include "src/engine/snapshotter.h"

#include "tests/support/testing.h"

namespace vorlan::manager {
namespace {

// `tmp` stays first: `tree` and `opener` are built from it, and it is destroyed after them. `home`
// lies inside it so that the global excludes of whoever runs the test play no part.
struct Opened {
  testing::TempDir tmp;
  std::string tree = tmp / "tree";
  SnapshotterOpener opener{nullptr, ignore::UserEnv{.home = tmp / "home", .xdg_config_home = {}}};

  Opened() { testing::write_file(tree + "/a.txt", "a\n"); }

  Result<EngineHandle> open(std::string base_dir) {
    SnapshotterConfig config;
    config.base_dir = std::move(base_dir);
    config.codebase_uuid = "cb";
    // The outer result is empty if the reply closed unanswered; the inner one holds the engine or
    // the error of opening it.
    auto answered =
        opener.open(tree, std::move(config), engine::SnapshotOptions::defaults()).wait();
    EXPECT_TRUE(answered.has_value()) << "closed";
    return std::move(*answered);
  }
};

Result<engine::SnapshotResult> pass(CodebaseEngine& engine, bool full_scan) {
  auto answered = engine.snapshot(engine::SnapshotOptions::defaults(), full_scan).wait();
  EXPECT_TRUE(answered.has_value()) << "closed";
  return std::move(*answered);
}

// A real codebase opened through the manager's interface: passes see the paths sent to them, a
// full-scan pass also sees what nobody sent, and the engine ends once the last handle is gone.
TEST(SnapshotterEngineTest, OpensCommitsAndEndsWithTheLastHandle) {
  Opened f;
  Result<EngineHandle> opened = f.open(f.tmp / "base");
  ASSERT_TRUE(opened.has_value()) << opened.error().debug();
  EngineHandle engine = std::move(*opened);
  EXPECT_EQ(engine->root(), f.tree);

  testing::write_file(f.tree + "/sent.txt", "s\n");
  testing::write_file(f.tree + "/unsent.txt", "u\n");
  // The empty path shares the batch, yet the send must succeed and sent.txt must still be indexed.
  ASSERT_TRUE(engine->send_changed_paths({"sent.txt", ""}));
  const engine::AsyncSnapshotter& handle = static_cast<SnapshotterEngine&>(*engine).handle();
  auto indexed = [&] {
    auto names = handle
                     .run<std::vector<std::string>>([](engine::Snapshotter& s) {
                       std::vector<std::string> out;
                       const auto& index = s.secondary_index.index();
                       for (const auto& e : index.entries()) out.emplace_back(index.path(e));
                       return out;
                     })
                     .wait();
    // A lost or faulted job yields a list that equals no expected row, so the comparison fails.
    return names && *names ? **names : std::vector<std::string>{"closed or faulted"};
  };
  // The rows share one engine, so their order matters: the second shows that repeating a plain
  // pass still misses unsent.txt, which the full scan then finds.
  const struct {
    bool full_scan;
    std::vector<std::string> indexed;
  } passes[] = {{false, {"a.txt", "sent.txt"}},
                {false, {"a.txt", "sent.txt"}},
                {true, {"a.txt", "sent.txt", "unsent.txt"}}};
  for (const auto& p : passes) {
    SCOPED_TRACE(p.full_scan ? "full scan" : "sent paths");
    auto result = pass(*engine, p.full_scan);
    ASSERT_TRUE(result.has_value()) << result.error().debug();
    EXPECT_EQ(indexed(), p.indexed);
  }

  // Taken before the reset, since the engine must not be touched afterwards; waiting on it keeps
  // `f` alive until the engine has ended.
  std::shared_ptr<const engine::EngineLife> life =
      static_cast<SnapshotterEngine&>(*engine).handle().life();
  std::weak_ptr<CodebaseEngine> watch = engine;
  EXPECT_FALSE(engine->ended());
  engine.reset();
  ASSERT_TRUE(watch.expired());
  life->wait();
}

// An engine that cannot open answers with its error, an engine ended under a held handle shows
// ended() and refuses what is sent.
TEST(SnapshotterEngineTest, FailedOpenAndEndedEngine) {
  Opened f;
  Result<EngineHandle> failed = f.open("");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().debug(), "Config(MissingBaseDir)");

  Result<EngineHandle> opened = f.open(f.tmp / "base");
  ASSERT_TRUE(opened.has_value()) << opened.error().debug();
  auto& engine = static_cast<SnapshotterEngine&>(**opened);
  engine.handle().end_for_testing();
  engine.handle().life()->wait();
  EXPECT_TRUE(engine.ended());
  EXPECT_FALSE(engine.send_changed_paths({"a.txt"}));
  // No wait here: the reply must already be closed when snapshot() returns.
  EXPECT_EQ(engine.snapshot(engine::SnapshotOptions::defaults(), true).try_receive().error(),
            base::OneShotError::kClosed);
}

}  // namespace
}  // namespace vorlan::manager
