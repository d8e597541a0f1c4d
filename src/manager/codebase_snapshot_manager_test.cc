#include "src/manager/codebase_snapshot_manager.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <future>
#include <thread>

#include "src/manager/fake_engine_test.h"
#include "src/manager/snapshot_metadata.h"
#include "tests/support/run_task.h"
#include "tests/support/testing.h"

namespace vorlan::manager {
namespace {

namespace asio = boost::asio;
using testing::FakeEngine;
using testing::FakeOpener;
using testing::Gate;

CodebaseSpec codebase(std::string uuid, std::string path,
                      CodebaseKind kind = CodebaseKind::kKind1) {
  return CodebaseSpec{std::move(uuid), std::move(path), 1, kind};
}

std::vector<std::string> uuids(const std::vector<CodebaseSpec>& codebases) {
  std::vector<std::string> out;
  for (const auto& s : codebases) out.push_back(s.codebase_uuid);
  return out;
}

// Figures under which any storage root is far within its budget.
std::optional<StatfsFigures> roomy(const std::string&) {
  return StatfsFigures{.blocks = 1000 * kGiB, .bavail = 500 * kGiB, .bsize = 1, .frsize = 1};
}

// A manager without a file watcher, on a roomy disk.
ManagerOptions options_without_watcher(const std::string& home) {
  ManagerOptions options{.home = home};
  options.threads.statfs = roomy;
  options.threads.start_file_watcher = false;
  return options;
}

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest()
      : opener_(std::make_shared<FakeOpener>()),
        manager_(CodebaseSnapshotManager::create(storage_.path(), nullptr, opener_,
                                                 options_without_watcher(home_.path()))) {}

  Result<AppliedSpecs, ManagerError> apply(std::vector<CodebaseSpec> codebases) {
    return vorlan::testing::run_task(io_, manager_->apply_codebase_specs(std::move(codebases)));
  }
  Result<engine::SnapshotResult, ManagerError> commit(const std::string& uuid,
                                                      const std::string& message = "x") {
    return vorlan::testing::run_task(io_, manager_->commit(uuid, message));
  }

  vorlan::testing::TempDir home_, storage_;
  asio::io_context io_;
  std::shared_ptr<FakeOpener> opener_;
  std::shared_ptr<CodebaseSnapshotManager> manager_;
};

// Reconciliation: opens what is new with its kind's settings and an ENGINE_STARTUP message,
// keeps what is tracked (path and kind changes included), rejects what fails to open, removes
// what is no longer wanted, and refuses a UUID named twice before changing anything.
TEST_F(ManagerTest, ReconcilesTheCodebaseSet) {
  auto r = apply({codebase("a", "/w/a", CodebaseKind::kClaudeConfigDir), codebase("b", "/w/b")});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(uuids(r->applied), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(r->rejected.empty());
  ASSERT_EQ(opener_->opens().size(), 2u);
  const auto first = opener_->opens()[0];
  EXPECT_EQ(first.root, "/w/a");
  EXPECT_EQ(first.config.base_dir, storage_.path());
  EXPECT_EQ(first.config.codebase_uuid, "a");
  EXPECT_EQ(first.config.ignore, ignore_config_for_kind(CodebaseKind::kClaudeConfigDir));
  EXPECT_EQ(first.config.storage_budget_pause, manager_->storage_budget_flag());
  EXPECT_EQ(opener_->opens()[1].config.storage_budget_pause, manager_->storage_budget_flag());
  EXPECT_EQ(first.startup_message,
            snapshot_commit_message(SnapshotReason::engine_startup(),
                                    testing::kFakeContext.ignore_blob_id, {0, 250000000}));

  // A duplicate changes nothing: no open, no removal.
  auto dup = apply({codebase("c", "/w/c"), codebase("a", "/w/a"), codebase("c", "/w/c2")});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "Duplicate codebase UUID: c");
  EXPECT_EQ(manager_->get_codebase_uuids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(opener_->opens().size(), 2u);

  // Tracked with another path and kind: same engine. Broken root: rejected, the rest applied.
  auto engine_a = opener_->latest("a");
  opener_->fail_root("/w/broken");
  r = apply({codebase("d", "/w/broken"), codebase("a", "/elsewhere", CodebaseKind::kHomeDir),
             codebase("e", "/w/e")});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(uuids(r->applied), (std::vector<std::string>{"a", "e"}));
  EXPECT_EQ(uuids(r->rejected), (std::vector<std::string>{"d"}));
  EXPECT_EQ(manager_->get_codebase_uuids(), (std::vector<std::string>{"a", "e"}));  // b removed
  EXPECT_EQ(manager_->codebases()->at("a"), engine_a);
  EXPECT_EQ(opener_->opens().size(), 4u);
  engine_a.reset();

  // An empty list removes every codebase; their engines end with the last holder.
  manager_->requirements()->require("e");
  r = apply({});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->applied.empty() && r->rejected.empty());
  EXPECT_TRUE(manager_->get_codebase_uuids().empty());
  EXPECT_EQ(manager_->full_scan_requirement("e"), std::nullopt);
  for (const char* u : {"a", "b", "e"}) {
    for (const auto& engine : opener_->engines(u)) EXPECT_TRUE(engine.expired()) << u;
  }
}

// An engine whose thread ended answers "closed"; the next reconciliation opens a new one for its
// UUID, which commits. A reopen that fails drops it; its requirement stays.
TEST_F(ManagerTest, ReplacesAnEndedEngine) {
  ASSERT_TRUE(apply({codebase("a", "/w/a"), codebase("b", "/w/b")}).has_value());
  const auto old_a = opener_->latest("a");
  old_a->end();
  auto failed = commit("a");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Snapshotter worker channel closed");
  EXPECT_TRUE(manager_->full_scan_requirement("a").has_value());  // the requirement stays

  auto r = apply({codebase("a", "/w/a"), codebase("b", "/w/b")});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(uuids(r->applied), (std::vector<std::string>{"a", "b"}));
  const auto new_a = opener_->latest("a");
  ASSERT_NE(new_a, old_a);
  EXPECT_EQ(manager_->codebases()->at("a"), new_a);
  EXPECT_TRUE(commit("a").has_value());
  EXPECT_EQ(new_a->passes().size(), 1u);
  EXPECT_EQ(opener_->engines("b").size(), 1u);  // the live one was left alone

  new_a->end();
  manager_->requirements()->require("a");
  const auto generation = manager_->full_scan_requirement("a");
  opener_->fail_root("/w/a");
  r = apply({codebase("a", "/w/a"), codebase("b", "/w/b")});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(uuids(r->rejected), (std::vector<std::string>{"a"}));
  EXPECT_EQ(manager_->get_codebase_uuids(), (std::vector<std::string>{"b"}));
  EXPECT_EQ(manager_->full_scan_requirement("a"), generation);
  auto gone = commit("a");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "Codebase not found: a");
}

// Commits record the message's reason ("MANUAL" when it has none), scan fully (no watcher), and
// clear only the requirement generation they saw.
TEST_F(ManagerTest, CommitsRecordTheReasonAndFullScanRequirements) {
  ASSERT_TRUE(apply({codebase("a", "/w/a"), codebase("b", "/w/b")}).has_value());
  const auto a = opener_->latest("a");
  const std::string agent =
      to_commit_message(SnapshotMetadataV1{SnapshotReason::agent_request_start("r1")});
  const struct {
    std::string_view name;
    std::string message;
    SnapshotReason recorded;
  } cases[] = {
      {"agent reason", agent, SnapshotReason::agent_request_start("r1")},
      {"no metadata", "just a message", SnapshotReason::manual()},
      {"other version", "quokka-snapshot\n\n{\"v\":2,\"reason\":{\"type\":\"ENGINE_STARTUP\"}}",
       SnapshotReason::manual()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = a->passes().size();
    auto r = commit("a", c.message);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->tree_strategy, engine::TreeStrategy::kFull);
    ASSERT_EQ(a->passes().size(), before + 1);
    const auto pass = a->passes().back();
    EXPECT_TRUE(pass.full_scan);
    EXPECT_EQ(pass.message, snapshot_commit_message(
                                c.recorded, testing::kFakeContext.ignore_blob_id, {0, 250000000}));
    EXPECT_EQ(manager_->full_scan_requirement("a"), std::nullopt);
    EXPECT_EQ(manager_->full_scan_requirement("b"), uint64_t{before + 1});  // raised, not cleared
  }

  // An unknown UUID: not found, after every codebase got its requirement.
  auto missing = commit("zz");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Codebase not found: zz");
  EXPECT_EQ(manager_->full_scan_requirement("a"), 1u);

  // A failed pass, and a job that ended in a fault: the engine's text, bare; the requirement
  // stays.
  const struct {
    std::string_view name;
    base::Error error;
    std::string shown;
  } failures[] = {
      {"failed pass", base::IoError::custom(base::IoErrorKind::kOther, "disk on fire"),
       "I/O error: disk on fire"},
      {"faulting job",
       base::RuntimeError{.kind = base::RuntimeError::Kind::kWorkerPanic, .text = "index broke"},
       "worker thread panicked: index broke"},
  };
  uint64_t generation = 1;
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    a->fail_next_pass(f.error);
    auto failed = commit("a");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), f.shown);
    EXPECT_TRUE(failed.error().get<base::Error>());
    EXPECT_EQ(manager_->full_scan_requirement("a"), ++generation);
  }

  // Budget exceeded: success without a job, and requirements for all.
  manager_->storage_budget_flag()->store(true);
  const size_t passes = a->passes().size();
  EXPECT_TRUE(commit("a").has_value());
  EXPECT_TRUE(commit("zz").has_value());
  EXPECT_EQ(a->passes().size(), passes);
  EXPECT_EQ(manager_->full_scan_requirement("a"), generation + 4);
  manager_->storage_budget_flag()->store(false);
  EXPECT_TRUE(commit("a").has_value());
  EXPECT_TRUE(a->passes().back().full_scan);
  EXPECT_EQ(manager_->full_scan_requirement("a"), std::nullopt);
}

// A requirement raised while a full-scan pass runs survives it; a job held on one codebase does
// not hold up another's.
TEST_F(ManagerTest, RequirementRaisedDuringThePassSurvivesAndCodebasesDoNotWaitForEachOther) {
  ASSERT_TRUE(apply({codebase("a", "/w/a"), codebase("b", "/w/b")}).has_value());
  auto gate = std::make_shared<Gate>();
  opener_->latest("a")->hold_next_job(gate);
  std::optional<Result<engine::SnapshotResult, ManagerError>> got_a, got_b;
  asio::co_spawn(io_, manager_->commit("a", "m"),
                 [&](std::exception_ptr, auto r) { got_a.emplace(std::move(r)); });
  asio::co_spawn(io_, manager_->commit("b", "m"), [&](std::exception_ptr, auto r) {
    got_b.emplace(std::move(r));
    // b is done while a's job is still held; raise a requirement for a during its pass.
    EXPECT_FALSE(got_a.has_value());
    manager_->requirements()->require("a");
    gate->open();
  });
  io_.restart();
  io_.run();
  ASSERT_TRUE(got_a && got_a->has_value());
  ASSERT_TRUE(got_b && got_b->has_value());
  EXPECT_EQ(manager_->full_scan_requirement("a"), 3u);  // 2 from the commits, 1 during the pass
  EXPECT_TRUE(commit("a").has_value());
  EXPECT_TRUE(opener_->latest("a")->passes().back().full_scan);
}

TEST_F(ManagerTest, ShutdownEmptiesMapAndRequirementsTwice) {
  ASSERT_TRUE(apply({codebase("a", "/w/a")}).has_value());
  manager_->requirements()->require("a");
  manager_->requirements()->require("untracked");
  const std::weak_ptr<FakeEngine> engine = opener_->latest("a");
  manager_->shutdown();
  EXPECT_TRUE(manager_->get_codebase_uuids().empty());
  EXPECT_EQ(manager_->full_scan_requirement("a"), std::nullopt);
  EXPECT_EQ(manager_->full_scan_requirement("untracked"), std::nullopt);
  EXPECT_TRUE(engine.expired());
  manager_->shutdown();
  EXPECT_TRUE(manager_->get_codebase_uuids().empty());
  EXPECT_TRUE(manager_->is_within_storage_budget());  // measured at start, on a roomy disk
  EXPECT_EQ(manager_->storage_root(), storage_.path());
}

TEST(ManagerCreateTest, RemovesTheLegacyDirectory) {
  vorlan::testing::TempDir home, storage;
  vorlan::testing::write_file(home / ".quokka/snapshots/codebases/x", "old");
  CodebaseSnapshotManager::create(storage.path(), nullptr, std::make_shared<FakeOpener>(),
                                  options_without_watcher(home.path()));
  EXPECT_FALSE(std::filesystem::exists(home / ".quokka/snapshots"));
  EXPECT_TRUE(std::filesystem::exists(home / ".quokka"));
}

// Commits, requirement raises and reconciliations from several threads at once.
TEST_F(ManagerTest, ConcurrentCommitsRequirementsAndReconciliation) {
  ASSERT_TRUE(
      apply({codebase("a", "/w/a"), codebase("b", "/w/b"), codebase("c", "/w/c")}).has_value());
  asio::thread_pool pool(4);
  std::atomic<int> done = 0, ok = 0;
  constexpr int kCommits = 60;
  for (int i = 0; i < kCommits; ++i) {
    const std::string uuid = std::string(1, static_cast<char>('a' + i % 3));
    asio::co_spawn(pool, manager_->commit(uuid, "m"), [&](std::exception_ptr, auto r) {
      if (r) ++ok;
      ++done;
    });
  }
  std::thread raiser([&] {
    for (int i = 0; i < 500; ++i) manager_->require_full_scan_for_all();
  });
  for (int round = 0; round < 10; ++round) {
    std::vector<CodebaseSpec> codebases = {codebase("a", "/w/a"), codebase("b", "/w/b")};
    if (round % 2 == 0) codebases.push_back(codebase("c", "/w/c"));
    std::promise<bool> applied;
    asio::co_spawn(pool, manager_->apply_codebase_specs(codebases),
                   [&](std::exception_ptr, auto r) { applied.set_value(r.has_value()); });
    EXPECT_TRUE(applied.get_future().get());
  }
  raiser.join();
  pool.join();
  EXPECT_EQ(done.load(), kCommits);
  EXPECT_GE(ok.load(), kCommits * 2 / 3);  // only c's may find their codebase removed
}

}  // namespace
}  // namespace vorlan::manager
