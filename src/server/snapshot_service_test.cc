/*
 * Tests the snapshot service from construction to close, against temporary directories and a real
 * runtime. Most tests go through one fixture: it builds a service over a fake engine opener,
 * drives the service's coroutines to completion on the test's own thread, and then looks at the
 * result, the state file on disk and the engines the opener handed out. A service has to be
 * reconciled before it can snapshot, so the tests follow that order unless the refusal is their
 * subject. The last tests replace the fake opener with the program's engines, and one test runs
 * the event loop on a second thread so that it can watch a reconciliation wait.
 */
#include "src/server/snapshot_service.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "src/base/async_runtime.h"
#include "src/ignore/user_env.h"
#include "src/manager/fake_engine_test.h"
#include "src/manager/snapshot_metadata.h"
#include "src/manager/snapshotter_engine.h"
#include "src/manager/storage_budget.h"
#include "src/server/codebase_uuid_store.h"
#include "src/server/uuid_v4.h"
#include "src/upload/upload_credentials.h"
#include "src/upload/uploader_handle.h"
#include "tests/support/testing.h"

namespace vorlan::server {
namespace {

namespace asio = boost::asio;
using manager::CodebaseKind;
using manager::CodebaseSpec;
using manager::testing::FakeOpener;
using Kind = SnapshotServiceErrorKind;
using testing::TempDir;

// Gives fixed figures for any path, so the budget does not depend on the disk of the machine
// running the tests. With both block sizes at 1 the counts are bytes: 1000 GiB in all, 500 GiB
// available.
std::optional<manager::StatfsFigures> roomy(const std::string&) {
  constexpr uint64_t kGiB = manager::kGiB;
  return manager::StatfsFigures{
      .blocks = 1000 * kGiB, .bavail = 500 * kGiB, .bsize = 1, .frsize = 1};
}

// Follows symbolic links and gives 0 when the path cannot be read. Comparing inodes shows that a
// file was replaced by another one even when the bytes are the same.
ino_t inode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Uses lstat, so a symbolic link counts as present even when its target is missing.
bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() : runtime_(std::move(*base::Runtime::create("test-blocking", 2))) {}

  // Runs one coroutine of the service to its end and returns its value. The optional is needed
  // because there is no T until the coroutine completes, and it also serves as the loop's stop
  // signal.
  template <typename T>
  T run(asio::awaitable<T> op) {
    std::optional<T> out;
    asio::co_spawn(runtime_->context(), std::move(op), [&](std::exception_ptr e, T value) {
      // The exception leaves the completion handler through run_one() and so surfaces in the test
      // that called run().
      if (e) std::rethrow_exception(e);
      out = std::move(value);
    });
    // A context that ran out of work stays stopped, and run_one() would then return 0 at once.
    // Restarting clears that state, so one test can call run() many times; work already posted is
    // kept.
    runtime_->context().restart();
    // Tasks of the service (the uploader) may wait on: run only until this one is done.
    while (!out && runtime_->context().run_one() > 0) {
    }
    return std::move(*out);
  }

  // The state file lies in a directory "sub" that does not exist yet, so construction has to
  // create it. No backend URL is set, which leaves uploads disabled.
  SnapshotServiceConfig config(std::string auth_id = "user-1", uint8_t environment = 1) {
    return {std::move(auth_id), state_dir_ / "sub/state.json", base_.path() + "/snapshots",
            environment, std::nullopt};
  }

  Result<std::unique_ptr<SnapshotService>, SnapshotServiceError> create(SnapshotServiceConfig c,
                                                                        bool watcher = false) {
    // The opener is shared with the fixture, so a test can still ask it which engines were opened
    // after the service has taken its pointer.
    SnapshotService::Environment env{opener_, nullptr,
                                     manager::ManagerOptions{.home = home_.path()}};
    env.manager_options.threads.statfs = roomy;
    // Off unless a test asks for it; the tests that look at watched roots pass true.
    env.manager_options.threads.start_file_watcher = watcher;
    // Called directly on the test's thread, so construction has finished, or failed, when this
    // returns.
    return SnapshotService::create(std::move(c), {runtime_->executor(), &runtime_->pool()},
                                   std::move(env));
  }

  std::unique_ptr<SnapshotService> created(bool watcher = false) {
    auto s = create(config(), watcher);
    // The error's text is evaluated only when the expectation fails, so error() is not touched on
    // a good result.
    EXPECT_TRUE(s.has_value()) << s.error().debug();
    return std::move(*s);
  }

  Result<ReconcileCodebasesOutcome, SnapshotServiceError> reconcile(
      SnapshotService& s, std::vector<DesiredCodebase> desired) {
    return run(s.reconcile_codebases(std::move(desired)));
  }

  // Makes a directory to be tracked. It lies in another temporary directory than the storage root,
  // because a codebase that overlaps that root is refused.
  std::string tree(const std::string& name) {
    testing::make_dirs(trees_ / name);
    return trees_ / name;
  }

  // Members are destroyed in reverse order, so the runtime goes before the directories its tasks
  // may still use.
  TempDir home_, state_dir_, base_, trees_;
  std::unique_ptr<base::Runtime> runtime_;
  std::shared_ptr<FakeOpener> opener_ = std::make_shared<FakeOpener>();
  // Set only by the tests that run over the program's engines; create() does not use it.
  std::shared_ptr<manager::EngineOpener> opener_real_;
};

TEST_F(ServiceTest, RefusesConfigurations) {
  const std::string base = base_.path() + "/snapshots";
  // Each row breaks one rule and keeps the other values valid, so a refusal can be traced to that
  // rule. The strings with a NUL give their length, since a plain literal would end at the NUL.
  const struct {
    std::string_view name;
    std::string auth_id, state, root;
  } cases[] = {
      {"empty auth id", "", state_dir_ / "s.json", base},
      {"relative state path", "u", "state.json", base},
      {"empty state path", "u", "", base},
      {"state path with ..", "u", state_dir_ / "x/../s.json", base},
      {"relative base", "u", state_dir_ / "s.json", "snapshots"},
      {"empty base", "u", state_dir_ / "s.json", ""},
      {"base with ..", "u", state_dir_ / "s.json", base_.path() + "/a/../snapshots"},
      {"state path is the base", "u", base, base},
      {"state path inside the base", "u", base + "/s.json", base},
      {"state path inside the base, written with dots", "u", base + "/./s.json", base + "/."},
      // A NUL would cut the path in every system call: "…/s.json\0.x" would reach "…/s.json".
      {"state path with a NUL", "u", state_dir_ / "nul/s.json" + std::string("\0.x", 3), base},
      {"base with a NUL", "u", state_dir_ / "s.json", base + std::string("\0x", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = create({c.auth_id, c.state, c.root, 1, std::nullopt});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, Kind::kInvalidConfiguration);
  }
  EXPECT_FALSE(exists(base)) << "refused before anything is created";
  // This directory would be the parent of the state file in the NUL row, so its absence shows that
  // the path was refused before its directories were made.
  EXPECT_FALSE(exists(state_dir_ / "nul"));

  // "." components pass; a base below the state file's directory passes; a sibling whose name
  // merely begins with the base's name is outside it.
  ASSERT_TRUE(
      create({"u", state_dir_ / "s.json", base_.path() + "/./a/.", 1, std::nullopt}).has_value());
  // Containment is refused in one direction only: the state file may not lie in the base, but the
  // base may lie beside or below the state file.
  ASSERT_TRUE(
      create({"u", state_dir_ / "s.json", state_dir_ / "below/base", 1, std::nullopt}).has_value());
  // The path ".../snapshotsx/s.json" starts with the text ".../snapshots", so a comparison of raw
  // string prefixes would refuse it; whole components have to be compared.
  ASSERT_TRUE(create({"u", base + "x/s.json", base, 1, std::nullopt}).has_value());
}

// Construction creates the storage root and the state file's directories, but no state file.
TEST_F(ServiceTest, CreatesDirectoriesButNoStateFile) {
  auto s = created();
  EXPECT_TRUE(exists(base_.path() + "/snapshots"));
  EXPECT_TRUE(exists(state_dir_ / "sub"));
  EXPECT_FALSE(exists(state_dir_ / "sub/state.json"));
  // Construction alone does not make the service ready; that takes a successful reconciliation,
  // even one with an empty list.
  EXPECT_FALSE(s->reconciled());
  EXPECT_TRUE(s->state().tracked.empty());
}

TEST_F(ServiceTest, StateFileFailuresAtConstruction) {
  // An empty state file is corrupt, not the same as a missing one, which the test above accepts.
  testing::write_file(state_dir_ / "sub/state.json", "");
  auto corrupt = create(config());
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_EQ(corrupt.error().kind, Kind::kCorruptUuidState);
  EXPECT_TRUE(exists(base_.path() + "/snapshots")) << "the storage root comes first";
  // The corrupt file has to stay as it was. Starting over with a fresh one would give every known
  // codebase a new UUID.
  EXPECT_EQ(testing::read_file(state_dir_ / "sub/state.json"), "");
  testing::write_file(state_dir_ / "sub/state.json", "{\"version\":1,\"mappings\":[]}");
  EXPECT_TRUE(create(config()).has_value()) << "succeeds once fixed";

  // A regular file stands where a directory is needed, so the path below it cannot be created or
  // opened. That is an access failure, not corruption.
  testing::write_file(state_dir_ / "file", "x");
  SnapshotServiceConfig c = config();
  c.codebase_uuid_state_path = state_dir_ / "file/state.json";
  auto io = create(c);
  ASSERT_FALSE(io.has_value());
  EXPECT_EQ(io.error().kind, Kind::kStateIo);
}

TEST_F(ServiceTest, RefusesDesiredCodebases) {
  auto s = created();
  const std::string root = base_.path() + "/snapshots";
  const std::string a = tree("a");
  const struct {
    std::string_view name;
    // The last two rows are about the list as a whole: the same path and kind twice, and one bad
    // entry after a valid one. Either refuses the entire list.
    std::vector<DesiredCodebase> desired;
  } cases[] = {
      {"empty", {{"", CodebaseKind::kKind1}}},
      {"relative", {{"a", CodebaseKind::kKind1}}},
      {"trailing slash", {{a + "/", CodebaseKind::kKind1}}},
      {"double slash", {{trees_.path() + "//a", CodebaseKind::kKind1}}},
      {"dot", {{trees_.path() + "/./a", CodebaseKind::kKind1}}},
      {"dot dot", {{trees_.path() + "/a/..", CodebaseKind::kKind1}}},
      {"dot dot reaching the root",
       {{a + "/../../" + base_.path().substr(1) + "/snapshots", CodebaseKind::kKind1}}},
      {"slash", {{"/", CodebaseKind::kKind1}}},
      {"the storage root", {{root, CodebaseKind::kKind1}}},
      {"a parent of it", {{base_.path(), CodebaseKind::kKind1}}},
      {"inside it", {{root + "/x", CodebaseKind::kKind1}}},
      {"NUL", {{a + std::string("\0x", 2), CodebaseKind::kKind1}}},
      {"repeated path and kind", {{a, CodebaseKind::kKind1}, {a, CodebaseKind::kKind1}}},
      {"valid first, bad second", {{a, CodebaseKind::kKind1}, {"rel", CodebaseKind::kKind1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = reconcile(*s, c.desired);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, Kind::kInvalidCodebases);
  }
  // The row with a valid first entry makes this check matter: the whole list has to be checked
  // before a UUID is stored or an engine is opened for any entry.
  EXPECT_FALSE(exists(state_dir_ / "sub/state.json")) << "nothing written";
  EXPECT_TRUE(opener_->opens().empty()) << "no engine touched";
  EXPECT_FALSE(s->reconciled());
}

// Symbolic links onto, into or above the storage root are refused once resolved; a link
// elsewhere, and a path that does not resolve, pass.
TEST_F(ServiceTest, RefusesLinksToTheStorageRoot) {
  auto s = created();
  const std::string root = base_.path() + "/snapshots";
  // The inner directory must exist for the link into it to resolve; a link that does not resolve
  // would pass.
  testing::make_dirs(root + "/inner");
  const struct {
    std::string_view name;
    std::string target;
    bool refused;
  } cases[] = {
      {"onto", root, true},
      {"into", root + "/inner", true},
      {"above", base_.path(), true},
      {"elsewhere", tree("elsewhere"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The link's own path lies outside the storage root, so a check of the text alone would let it
    // through. Only the resolved target shows the overlap.
    const std::string link = trees_ / ("link-" + std::string(c.name));
    ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0);
    auto outcome = reconcile(*s, {{link, CodebaseKind::kKind1}});
    ASSERT_EQ(outcome.has_value(), !c.refused);
    if (c.refused) {
      EXPECT_EQ(outcome.error().kind, Kind::kInvalidCodebases);
    }
  }
  // With nothing to resolve, only the path as written can be checked, and that is valid.
  EXPECT_TRUE(reconcile(*s, {{trees_ / "missing", CodebaseKind::kKind1}}).has_value());
}

TEST_F(ServiceTest, UuidsAreStableAcrossReconciliationsAndRestarts) {
  const std::string a = tree("a"), b = tree("b");
  const std::string state = state_dir_ / "sub/state.json";
  // Outlives the first service, so that its UUIDs can be compared with those of the restarted one.
  std::vector<CodebaseSpec> first;
  {
    auto s = created();
    auto outcome = reconcile(
        *s, {{a, CodebaseKind::kKind1}, {b, CodebaseKind::kKind1}, {b, CodebaseKind::kHomeDir}});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().debug();
    first = outcome->tracked;
    ASSERT_EQ(first.size(), 3u);
    std::set<std::string> distinct;
    for (const CodebaseSpec& codebase : first) {
      EXPECT_TRUE(is_canonical_uuid_v4(codebase.codebase_uuid));
      EXPECT_EQ(codebase.environment, 1);
      distinct.insert(codebase.codebase_uuid);
    }
    // The kind is part of a codebase's identity, so tree b counts twice and needs two UUIDs.
    EXPECT_EQ(distinct.size(), 3u) << "same path, two kinds: two codebases";
    EXPECT_EQ(s->state().tracked, first);
    EXPECT_TRUE(outcome->rejected.empty());
    EXPECT_TRUE(s->reconciled());

    const std::string bytes = testing::read_file(state);
    // Equal bytes alone would not reveal a file replaced by an identical one; the inode would
    // change.
    const ino_t before = inode(state);
    auto again = reconcile(
        *s, {{a, CodebaseKind::kKind1}, {b, CodebaseKind::kKind1}, {b, CodebaseKind::kHomeDir}});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->tracked, first);
    EXPECT_EQ(inode(state), before) << "nothing new, nothing written";
    EXPECT_EQ(testing::read_file(state), bytes);
    ASSERT_TRUE(run(s->close()).has_value());
  }
  // A restarted service answers the same UUIDs and leaves the file alone.
  const std::string bytes = testing::read_file(state);
  const ino_t before = inode(state);
  auto s = created();
  // The list is reversed and shorter on purpose. Results follow the desired order, so b comes
  // first here and matches first[1], and a matches first[0].
  auto restarted = reconcile(*s, {{b, CodebaseKind::kKind1}, {a, CodebaseKind::kKind1}});
  ASSERT_TRUE(restarted.has_value());
  EXPECT_EQ(restarted->tracked[0], first[1]);
  EXPECT_EQ(restarted->tracked[1], first[0]);
  EXPECT_EQ(inode(state), before);
  EXPECT_EQ(testing::read_file(state), bytes);

  // A kind change is a new codebase; the old mapping stays in the file.
  auto changed = reconcile(*s, {{a, CodebaseKind::kKind3}});
  ASSERT_TRUE(changed.has_value());
  EXPECT_NE(changed->tracked[0].codebase_uuid, first[0].codebase_uuid);
  auto store = CodebaseUuidStore::open(state);
  ASSERT_TRUE(store.has_value());
  // Three mappings come from the first reconciliation and one from the new kind of a. Mappings of
  // codebases that are no longer tracked are not removed, so a codebase that returns gets its old
  // UUID.
  EXPECT_EQ(store->mappings().size(), 4u);
  ASSERT_TRUE(run(s->close()).has_value());

  // Another auth id gets its own UUID for the same path and kind.
  auto other = create(config("user-2"));
  ASSERT_TRUE(other.has_value());
  auto theirs = reconcile(**other, {{a, CodebaseKind::kKind1}});
  ASSERT_TRUE(theirs.has_value());
  EXPECT_NE(theirs->tracked[0].codebase_uuid, first[0].codebase_uuid);
  // The auth id is part of the key too: the four mappings of user-1 stay and user-2 adds a fifth.
  EXPECT_EQ(CodebaseUuidStore::open(state)->mappings().size(), 5u);
  ASSERT_TRUE(run((*other)->close()).has_value());
}

TEST_F(ServiceTest, EnvironmentConflictChangesNothing) {
  const std::string a = tree("a"), b = tree("b");
  const std::string state = state_dir_ / "sub/state.json";
  {
    auto store = CodebaseUuidStore::open(state);
    ASSERT_TRUE(store.has_value());
    // Stores b for the same user and kind but with environment 2, while config() asks for 1.
    store->insert({"user-1", b, 1}, {random_uuid_v4(), 2});
    ASSERT_TRUE(store->persist().has_value());
  }
  const std::string bytes = testing::read_file(state);
  auto s = created();
  // The entry without a mapping comes first. It could be given a UUID before the conflict at b is
  // found, so writing has to wait until the whole list is bound.
  auto outcome = reconcile(*s, {{a, CodebaseKind::kKind1}, {b, CodebaseKind::kKind1}});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, Kind::kEnvironmentConflict);
  EXPECT_EQ(testing::read_file(state), bytes) << "no mapping written, not even the first";
  EXPECT_TRUE(opener_->opens().empty());
}

// A codebase whose engine fails to open is only rejected; the others are tracked and the
// service counts as reconciled.
TEST_F(ServiceTest, RejectedCodebasesAndSnapshotReadiness) {
  const std::string a = tree("a"), broken = tree("broken");
  opener_->fail_root(broken);
  auto s = created();
  auto before = run(s->snapshot(manager::SnapshotReason::manual()));
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().kind, Kind::kNotReady);
  // A refused reconciliation must not make the service ready, which the next snapshot checks.
  ASSERT_FALSE(reconcile(*s, {{"rel", CodebaseKind::kKind1}}).has_value());
  auto after_failed = run(s->snapshot(manager::SnapshotReason::manual()));
  ASSERT_FALSE(after_failed.has_value());
  EXPECT_EQ(after_failed.error().kind, Kind::kNotReady);

  auto empty = reconcile(*s, {});
  ASSERT_TRUE(empty.has_value());
  // An empty list is a valid reconciliation. The service is now ready, and a snapshot of no
  // codebases succeeds.
  EXPECT_TRUE(run(s->snapshot(manager::SnapshotReason::manual())).has_value());

  // The failing codebase comes first, which shows that opening goes on after a failure.
  auto outcome = reconcile(*s, {{broken, CodebaseKind::kKind1}, {a, CodebaseKind::kKind5}});
  ASSERT_TRUE(outcome.has_value());
  ASSERT_EQ(outcome->rejected.size(), 1u);
  EXPECT_EQ(outcome->rejected[0].path, broken);
  EXPECT_EQ(outcome->rejected[0].kind, CodebaseKind::kKind1);
  ASSERT_EQ(outcome->tracked.size(), 1u);
  EXPECT_EQ(outcome->tracked[0].path, a);
  // The rejected codebase is absent from the state as well, not just from the list of tracked ones
  // in the outcome.
  EXPECT_EQ(s->state().tracked, outcome->tracked);
  EXPECT_TRUE(outcome->within_storage_budget);
}

TEST_F(ServiceTest, SnapshotCommitsEveryCodebaseAndCountsFailures) {
  const std::string a = tree("a"), b = tree("b");
  auto s = created();
  auto outcome = reconcile(*s, {{a, CodebaseKind::kKind1}, {b, CodebaseKind::kKind1}});
  ASSERT_TRUE(outcome.has_value());
  // Holding the engines here lets the test read their passes later and end one of them behind the
  // service's back.
  auto engine_a = opener_->latest(outcome->tracked[0].codebase_uuid);
  auto engine_b = opener_->latest(outcome->tracked[1].codebase_uuid);
  ASSERT_TRUE(engine_a && engine_b);

  // The reason holds a quote, a backslash, a tab and a two-byte UTF-8 character. It is written
  // into the commit message and has to come back from parsing unchanged.
  ASSERT_TRUE(
      run(s->snapshot(manager::SnapshotReason::agent_request_end("r\"\\\t\xc3\xa9"))).has_value());
  for (auto& engine : {engine_a, engine_b}) {
    auto passes = engine->passes();
    // Exactly one pass means the reconciliation made none itself; the pass comes from the
    // snapshot.
    ASSERT_EQ(passes.size(), 1u);
    auto parsed = manager::parse_metadata_from_message(passes[0].message);
    ASSERT_TRUE(parsed.has_value()) << passes[0].message;
    EXPECT_EQ(std::get<manager::SnapshotMetadataV1>(*parsed).reason,
              manager::SnapshotReason::agent_request_end("r\"\\\t\xc3\xa9"));
  }

  engine_a->end();
  auto failed = run(s->snapshot(manager::SnapshotReason::manual()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, Kind::kSnapshotFailed);
  EXPECT_EQ(failed.error().message(), "snapshot failed for 1 codebase(s)");
  // One pass from the first snapshot and one from this one: a failed codebase is counted, but it
  // does not stop the others.
  EXPECT_EQ(engine_b->passes().size(), 2u) << "the other codebase is committed";
}

TEST_F(ServiceTest, ExceededBudgetSkipsEveryPass) {
  const std::string a = tree("a"), b = tree("b");
  auto s = created();
  auto outcome = reconcile(*s, {{a, CodebaseKind::kKind1}, {b, CodebaseKind::kKind1}});
  ASSERT_TRUE(outcome.has_value());
  // A newly tracked codebase starts with a full scan required. Marking that as done first means
  // that a requirement found at the end must come from the skipped pass.
  for (const CodebaseSpec& codebase : outcome->tracked) {
    s->manager()->complete_full_scan(codebase.codebase_uuid,
                                     *s->manager()->full_scan_requirement(codebase.codebase_uuid));
  }
  // Sets the status directly, as the figures from roomy() would not exceed the budget.
  s->manager()->threads_for_test().storage_budget()->set_status(manager::BudgetStatus::kExceeded);
  EXPECT_FALSE(s->state().within_storage_budget);
  // A pass skipped for the budget is not a failure, so the snapshot reports success although
  // nothing was committed.
  ASSERT_TRUE(run(s->snapshot(manager::SnapshotReason::manual())).has_value());
  for (const CodebaseSpec& codebase : outcome->tracked) {
    EXPECT_TRUE(opener_->latest(codebase.codebase_uuid)->passes().empty());
    // The skipped pass leaves a new full scan requirement behind, so the changes it did not record
    // are not forgotten.
    EXPECT_TRUE(s->manager()->full_scan_requirement(codebase.codebase_uuid).has_value());
  }
}

// Two codebases on one root (two kinds): the root stays watched while one of them is tracked.
TEST_F(ServiceTest, RootWatchedWhileAnyCodebaseUsesIt) {
  const std::string a = tree("a");
  auto s = created(/*watcher=*/true);
  auto* watcher = s->manager()->threads_for_test().file_watcher_for_test();
  ASSERT_NE(watcher, nullptr);
  ASSERT_TRUE(reconcile(*s, {{a, CodebaseKind::kKind1}, {a, CodebaseKind::kKind3}}).has_value());
  // Two codebases share the root, yet it appears once, as the watcher lists roots and not
  // codebases.
  EXPECT_EQ(watcher->watched_roots(), std::set<std::string>{a});
  ASSERT_TRUE(reconcile(*s, {{a, CodebaseKind::kKind3}}).has_value());
  // Dropping one codebase must not unwatch a root that another one still uses, or its changes
  // would go unnoticed.
  EXPECT_EQ(watcher->watched_roots(), std::set<std::string>{a});
  ASSERT_TRUE(reconcile(*s, {}).has_value());
  EXPECT_TRUE(watcher->watched_roots().empty());
  ASSERT_TRUE(run(s->close()).has_value());
}

TEST_F(ServiceTest, CloseStopsTheManagerAndADroppedServiceJoinsNothing) {
  const std::string a = tree("a");
  {
    auto s = created(/*watcher=*/true);
    ASSERT_TRUE(reconcile(*s, {{a, CodebaseKind::kKind1}}).has_value());
    ASSERT_TRUE(run(s->close()).has_value());
    // The service object and its manager can still be queried after close(); both report that
    // nothing is tracked.
    EXPECT_TRUE(s->manager()->get_codebase_uuids().empty());
    EXPECT_TRUE(s->state().tracked.empty());
  }
  auto dropped = created(/*watcher=*/true);
  ASSERT_TRUE(reconcile(*dropped, {{a, CodebaseKind::kKind1}}).has_value());
  // Destroying a std::thread that is still joinable calls std::terminate, so a service dropped
  // while its threads run has to deal with them itself.
  dropped.reset();  // no close: must not end the process
}

// Uploads are refused while no backend URL is configured.
TEST_F(ServiceTest, UploadsDisabledWithoutBackend) {
  auto s = created();
  // The credentials are valid, so the refusals below can only come from the absent backend URL.
  auto credentials = upload::UploadCredentials::try_from("t", {{"x-a", "1"}});
  ASSERT_TRUE(credentials.has_value());
  auto triggered = s->trigger_upload(*credentials);
  ASSERT_FALSE(triggered.has_value());
  EXPECT_EQ(triggered.error().kind, Kind::kUploadDisabled);
  auto flushed = s->prepare_flush(*credentials);
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().kind, Kind::kUploadDisabled);
}

// Whether some process waits for a lock on the file with inode `ino` (a "->" line of
// /proc/locks).
bool lock_waiter_on(ino_t ino) {
  std::ifstream locks("/proc/locks");
  std::string line;
  // The colon and the space enclose the whole number: for inode 123 the text ":123 " matches
  // neither 1234 nor 5123.
  const std::string suffix = ":" + std::to_string(ino) + " ";
  while (std::getline(locks, line)) {
    // The process that holds the lock has a line without the arrow, so both parts must be on the
    // same line.
    if (line.find("->") != std::string::npos && line.find(suffix) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// While another process holds the state directory's lock, a reconciliation waits; a mapping
// written meanwhile by that process is kept beside the new one.
TEST_F(ServiceTest, ReconciliationWaitsForTheDirectoryLockAndKeepsOtherMappings) {
  const std::string a = tree("a");
  const std::string state = state_dir_ / "sub/state.json";
  // Created before the lock is taken, so that a wait seen later belongs to the reconciliation.
  auto s = created();
  // A flock lock belongs to the open file description. The service opens the directory separately
  // and so conflicts with this one, even within one process.
  int dir = ::open((state_dir_ / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  ASSERT_EQ(::flock(dir, LOCK_EX), 0);

  std::promise<Result<ReconcileCodebasesOutcome, SnapshotServiceError>> done;
  // The run() helper would block this thread until the reconciliation ends, and that cannot happen
  // while this thread holds the lock. The result comes back through the promise instead.
  asio::co_spawn(
      runtime_->context(), s->reconcile_codebases({{a, CodebaseKind::kKind1}}),
      [&](std::exception_ptr, Result<ReconcileCodebasesOutcome, SnapshotServiceError> r) {
        done.set_value(std::move(r));
      });
  runtime_->context().restart();
  std::thread loop([&] { runtime_->context().run(); });
  // The lock is on the directory, not on the state file, so its inode is the one to look for.
  const ino_t dir_ino = inode(state_dir_ / "sub");
  // The limit turns a reconciliation that does not wait for the lock into a failed test instead of
  // an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!lock_waiter_on(dir_ino) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(lock_waiter_on(dir_ino)) << "the reconciliation never waited for the lock";

  // The other process adds its mapping while it holds the lock, then lets go.
  const std::string theirs = random_uuid_v4();
  {
    auto store = CodebaseUuidStore::open(state);
    ASSERT_TRUE(store.has_value());
    // This mapping reaches the file after the service was constructed. The service has to read the
    // file again once it has the lock, or its own write would drop the entry.
    store->insert({"user-1", "/elsewhere", 1}, {theirs, 1});
    ASSERT_TRUE(store->persist().has_value());
  }
  ::close(dir);
  // Closing the only descriptor has released the lock, so the reconciliation can now finish.
  auto outcome = done.get_future().get();
  loop.join();
  ASSERT_TRUE(outcome.has_value());
  auto store = CodebaseUuidStore::open(state);
  ASSERT_TRUE(store.has_value());
  // One mapping was written under the lock by this test and one was added by the reconciliation.
  ASSERT_EQ(store->mappings().size(), 2u);
  EXPECT_EQ(store->get({"user-1", "/elsewhere", 1})->codebase_uuid, theirs);
  EXPECT_EQ(store->get({"user-1", a, 1})->codebase_uuid, outcome->tracked[0].codebase_uuid);
}

}  // namespace
}  // namespace vorlan::server

namespace vorlan::server {
namespace {

// With a backend URL the service brings an uploader up: a trigger is queued, a flush is built
// for the caller to wait on, and closing stops the uploader before the manager.
TEST_F(ServiceTest, UploaderWithBackend) {
  SnapshotServiceConfig c = config();
  c.backend_url = "https://backend.example/";
  auto s = create(c);
  ASSERT_TRUE(s.has_value());
  auto credentials = upload::UploadCredentials::try_from("t", {{"x-a", "1"}});
  ASSERT_TRUE(credentials.has_value());
  // Success means only that the cycle was queued; its outcome is not reported here.
  EXPECT_TRUE((*s)->trigger_upload(*credentials).has_value());
  // Unlike a snapshot, a flush can be built before the first reconciliation. Building it succeeds
  // on its own, and the result of the upload comes from wait().
  auto flush = (*s)->prepare_flush(*credentials);
  ASSERT_TRUE(flush.has_value());
  auto outcome = run(flush->wait());
  ASSERT_FALSE(outcome.has_value()) << "the stand-in ends every cycle incomplete";
  EXPECT_EQ(outcome.error(), upload::TriggerUploadError::incomplete_count(1));
  // An upload cycle that ended incomplete is not a failed uploader task, so closing still
  // succeeds.
  ASSERT_TRUE(run((*s)->close()).has_value());
}

}  // namespace
}  // namespace vorlan::server

namespace vorlan::server {
namespace {

// Over the program's engines: one of two engines ended through its handle fails the snapshot
// with a count of one, and the other codebase still gets its commit.
TEST_F(ServiceTest, RealEnginesOneEndedFailsAloneAndTheOtherCommits) {
  // Points the home and configuration directories into the temporary home, so the settings of the
  // user running the tests are not used.
  ignore::UserEnv user{home_.path(), home_.path() + "/.config"};
  opener_real_ = std::make_shared<manager::SnapshotterOpener>(nullptr, user);
  const std::string a = tree("a"), b = tree("b");
  for (const std::string& t : {a, b}) {
    testing::git(t, {"init", "-q"});
    testing::write_file(t + "/f.txt", "one\n");
  }
  // Built by hand because create() passes the fake opener.
  SnapshotService::Environment env{opener_real_, nullptr,
                                   manager::ManagerOptions{.home = home_.path()}};
  env.manager_options.threads.statfs = roomy;
  auto created_service =
      SnapshotService::create(config(), {runtime_->executor(), &runtime_->pool()}, std::move(env));
  ASSERT_TRUE(created_service.has_value());
  SnapshotService& s = **created_service;
  auto outcome = reconcile(s, {{a, CodebaseKind::kKind1}, {b, CodebaseKind::kKind1}});
  ASSERT_TRUE(outcome.has_value());
  ASSERT_EQ(outcome->tracked.size(), 2u);
  const std::string ended_uuid = outcome->tracked[0].codebase_uuid;
  const std::string live_uuid = outcome->tracked[1].codebase_uuid;

  // Reads a codebase's snapshot head from a copy of its repository. Git accepts a directory as a
  // repository only with a valid HEAD, and writing that into the copy leaves the engine's own
  // storage untouched.
  auto head = [&](const std::string& uuid) {
    // A random name gives each call a fresh copy; the helper is called twice for the same UUID.
    const std::string view = trees_ / ("view-" + random_uuid_v4());
    std::filesystem::copy(base_.path() + "/snapshots/codebases/" + uuid, view,
                          std::filesystem::copy_options::recursive);
    testing::write_file(view + "/HEAD", "ref: refs/quokka/snapshots/head\n");
    testing::RunResult r = testing::git_may_fail(
        trees_.path(), {"--git-dir=" + view, "rev-parse", "refs/quokka/snapshots/head"});
    return r.out;
  };
  const std::string live_before = head(live_uuid);
  ASSERT_FALSE(live_before.empty());

  auto codebases = s.manager()->codebases();
  // Ending an engine goes through its handle, which is reached through the concrete type; the cast
  // gives null if the opener built something else.
  auto* engine = dynamic_cast<manager::SnapshotterEngine*>(codebases->at(ended_uuid).get());
  ASSERT_NE(engine, nullptr);
  engine->handle().end_for_testing();
  // Changes the live tree, so that its next commit has new content and its head must move.
  testing::write_file(b + "/f.txt", "two\n");

  auto failed = run(s.snapshot(manager::SnapshotReason::manual()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "snapshot failed for 1 codebase(s)");
  // The comparison is with the head taken before the snapshot, so the commit must have been made
  // although the call as a whole failed.
  EXPECT_NE(head(live_uuid), live_before);
  ASSERT_TRUE(run(s.close()).has_value());
}

}  // namespace
}  // namespace vorlan::server

namespace vorlan::server {
namespace {

// Over the program's engines, with a tree reached through a symbolic link: the root is watched as
// given, stays watched while one of its two codebases (two kinds) is tracked, and is unwatched
// when both are gone.
TEST_F(ServiceTest, RealEnginesWatchTheRootAsGivenWhileAnyCodebaseUsesIt) {
  ignore::UserEnv user{home_.path(), home_.path() + "/.config"};
  opener_real_ = std::make_shared<manager::SnapshotterOpener>(nullptr, user);
  const std::string real = tree("real");
  testing::git(real, {"init", "-q"});
  testing::write_file(real + "/f.txt", "one\n");
  const std::string link = trees_ / "link";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  SnapshotService::Environment env{opener_real_, nullptr,
                                   manager::ManagerOptions{.home = home_.path()}};
  env.manager_options.threads.statfs = roomy;
  auto created_service =
      SnapshotService::create(config(), {runtime_->executor(), &runtime_->pool()}, std::move(env));
  ASSERT_TRUE(created_service.has_value());
  SnapshotService& s = **created_service;
  auto* watcher = s.manager()->threads_for_test().file_watcher_for_test();
  // The watcher option is not set in this test, so a watcher here shows that the defaults start
  // one.
  ASSERT_NE(watcher, nullptr);

  auto both = reconcile(s, {{link, CodebaseKind::kKind1}, {link, CodebaseKind::kKind3}});
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->tracked.size(), 2u);
  // Each engine keeps the path of the link, not of the directory it resolves to, so events for the
  // root and the engine's own root use the same spelling.
  for (const auto& [uuid, engine] : *s.manager()->codebases()) EXPECT_EQ(engine->root(), link);
  EXPECT_EQ(watcher->watched_roots(), std::set<std::string>{link});
  ASSERT_TRUE(reconcile(s, {{link, CodebaseKind::kKind3}}).has_value());
  // The codebase of the first kind is gone, but the second still uses the link, so the root must
  // remain.
  EXPECT_EQ(watcher->watched_roots(), std::set<std::string>{link});
  ASSERT_TRUE(reconcile(s, {}).has_value());
  EXPECT_TRUE(watcher->watched_roots().empty());
  ASSERT_TRUE(run(s.close()).has_value());
}

}  // namespace
}  // namespace vorlan::server
