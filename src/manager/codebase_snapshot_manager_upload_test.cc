// The manager's upload operations over real engines: each runs as a job on the codebase's engine
// thread, errors come back as the uploader tells them apart, and an engine that opens clears what
// was left in its staging directory before any upload job runs.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "src/manager/codebase_snapshot_manager.h"
#include "src/manager/snapshotter_engine.h"
#include "tests/support/run_task.h"
#include "tests/support/testing.h"

namespace vorlan::manager {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class ManagerUploadTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kUuid = "0b5e8e55-5b0c-4c1e-9d0a-3f4f0c1a2b3c";

  ManagerUploadTest() {
    testing::write_file(tmp_ / "tree/a.txt", "alpha\n");
    testing::make_dirs(tmp_ / "storage");
    ManagerOptions options{.home = tmp_ / "home"};
    options.threads.statfs = [](const std::string&) -> std::optional<StatfsFigures> {
      return StatfsFigures{.blocks = 1000 * kGiB, .bavail = 500 * kGiB, .bsize = 1, .frsize = 1};
    };
    options.threads.start_file_watcher = false;
    manager_ = CodebaseSnapshotManager::create(
        tmp_ / "storage", nullptr,
        std::make_shared<SnapshotterOpener>(
            nullptr, ignore::UserEnv{.home = tmp_ / "home", .xdg_config_home = {}}),
        std::move(options));
  }
  // The engines end on their own threads once the manager lets them go; they must be gone before
  // the scratch directory and the test are.
  ~ManagerUploadTest() override {
    std::vector<std::shared_ptr<const engine::EngineLife>> lives;
    for (const auto& [uuid, engine] : *manager_->codebases()) {
      lives.push_back(static_cast<const SnapshotterEngine&>(*engine).handle().life());
    }
    manager_->shutdown();
    manager_.reset();
    for (const auto& life : lives) {
      EXPECT_TRUE(life->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(120)));
    }
  }

  void add() {
    auto added = vorlan::testing::run_task(
        io_, manager_->add_codebase(
                 CodebaseSpec{std::string(kUuid), tmp_ / "tree", 1, CodebaseKind::kKind1}));
    ASSERT_TRUE(added.has_value()) << added.error().message();
  }
  std::string staging() const {
    return staging_dir(tmp_ / ("storage/codebases/" + std::string(kUuid)));
  }

  testing::TempDir tmp_;
  asio::io_context io_;
  std::shared_ptr<CodebaseSnapshotManager> manager_;
};

// Stage, mark, clean up, then nothing is left to upload; the uploader's errors keep their texts.
TEST_F(ManagerUploadTest, StagesMarksAndCleansUp) {
  add();
  const std::string uuid(kUuid);
  auto staged = vorlan::testing::run_task(io_, manager_->generate_packfile(uuid));
  ASSERT_TRUE(staged.has_value()) << staged.error().message();
  ASSERT_TRUE(staged->has_value());
  const PackfileResult pack = **staged;
  EXPECT_EQ(pack.commits.size(), 1u);
  EXPECT_FALSE(pack.base.has_value());
  EXPECT_EQ(files_in(staging()),
            (std::vector<std::string>{"pack-" + pack.pack_id.hex() + ".idx",
                                      "pack-" + pack.pack_id.hex() + ".pack"}));

  auto bad =
      vorlan::testing::run_task(io_, manager_->mark_registered(uuid, pack.head.hex().substr(1)));
  ASSERT_FALSE(bad.has_value());
  ASSERT_NE(bad.error().get<types::Error>(), nullptr);
  EXPECT_EQ(bad.error().message(),
            "Invalid object id: expected 40 hexadecimal digits, got 39 characters");
  auto marked = vorlan::testing::run_task(io_, manager_->mark_registered(uuid, pack.head.hex()));
  ASSERT_TRUE(marked.has_value()) << marked.error().message();
  EXPECT_EQ(*marked, AdvanceResult::kAdvanced);
  auto again = vorlan::testing::run_task(io_, manager_->mark_registered(uuid, pack.head.hex()));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, AdvanceResult::kAlreadyRegistered);

  auto outside =
      vorlan::testing::run_task(io_, manager_->cleanup_packfile(uuid, tmp_ / "tree/a.pack"));
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(
      outside.error().message(),
      "I/O error: Cannot cleanup file outside upload directory root: " + tmp_ / "tree/a.pack");
  auto cleaned = vorlan::testing::run_task(io_, manager_->cleanup_packfile(uuid, pack.path));
  ASSERT_TRUE(cleaned.has_value()) << cleaned.error().message();
  EXPECT_EQ(files_in(staging()), std::vector<std::string>());
  auto nothing = vorlan::testing::run_task(io_, manager_->generate_packfile(uuid));
  ASSERT_TRUE(nothing.has_value()) << nothing.error().message();
  EXPECT_FALSE(nothing->has_value());

  const std::string unknown = "11111111-2222-4333-8444-555555555555";
  const std::string not_found = "Codebase not found: " + unknown;
  auto g = vorlan::testing::run_task(io_, manager_->generate_packfile(unknown));
  auto m = vorlan::testing::run_task(io_, manager_->mark_registered(unknown, pack.head.hex()));
  auto c = vorlan::testing::run_task(io_, manager_->cleanup_packfile(unknown, pack.path));
  for (const ManagerError* e : {&g.error(), &m.error(), &c.error()}) {
    EXPECT_EQ(e->message(), not_found);
    EXPECT_NE(e->get<CodebaseNotFound>(), nullptr);
  }
}

// A mark that no longer stands for what the backend holds of the head's history (the head file
// put back to the commit before it, or the mark file emptied) goes aside while the program runs,
// with its line, and this very staging sends the head's whole history.
TEST_F(ManagerUploadTest, AMarkThatCannotStandIsSetAsideAndTheWholeHistoryStaged) {
  add();
  const std::string uuid(kUuid);
  const std::string refs = tmp_ / ("storage/codebases/" + uuid + "/refs/quokka/snapshots/");
  // Stages what is not uploaded yet and marks it; the staged commits.
  auto upload = [&] {
    std::vector<git::ObjectId> sent;
    auto staged = vorlan::testing::run_task(io_, manager_->generate_packfile(uuid));
    EXPECT_TRUE(staged.has_value()) << staged.error().message();
    if (!staged || !staged->has_value()) return sent;
    for (const CommitInfo& commit : (*staged)->commits) sent.push_back(commit.commit_id);
    auto marked =
        vorlan::testing::run_task(io_, manager_->mark_registered(uuid, (*staged)->head.hex()));
    EXPECT_EQ(marked.value(), AdvanceResult::kAdvanced);
    EXPECT_TRUE(vorlan::testing::run_task(io_, manager_->cleanup_packfile(uuid, (*staged)->path)));
    return sent;
  };
  auto snapshot = [&](const std::string& text) {
    testing::write_file(tmp_ / "tree/a.txt", text);
    auto made = vorlan::testing::run_task(io_, manager_->commit(uuid, "x"));
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return made ? made->commit_id : git::ObjectId();
  };
  std::vector<git::ObjectId> history = upload();
  ASSERT_EQ(history.size(), 1u);
  const git::ObjectId second = snapshot("two\n");
  ASSERT_EQ(upload(), std::vector<git::ObjectId>{second});

  const struct {
    std::string_view name;
    std::function<void()> damage;
    std::string_view why;
  } cases[] = {
      {"the head put back", [&] { testing::write_file(refs + "head", history[0].hex() + "\n"); },
       ": it is not on the first-parent history of the head, so it tells nothing of what the "
       "backend holds\n"},
      {"the mark emptied", [&] { testing::write_file(refs + "last-registered", ""); }, "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    ::testing::internal::CaptureStderr();
    const std::vector<git::ObjectId> sent = upload();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(sent, history);
    EXPECT_TRUE(err.starts_with("vorlan: codebase " + uuid +
                                ": damaged reference refs/quokka/snapshots/last-registered set "
                                "aside as "))
        << err;
    EXPECT_TRUE(err.ends_with(c.why)) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // A new snapshot on what is left, uploaded on its own.
    history.push_back(snapshot(std::string(c.name)));
    EXPECT_EQ(upload(), std::vector<git::ObjectId>{history.back()});
  }
}

// A staging directory that cannot be written, or a mark that cannot be, fails the upload at every
// flush: with a line that says why, down to what is in the way and where, once for its cause
// until the step succeeds. A mark that another program left unreadable (a directory, a symbolic
// reference) goes aside with its line instead, and the mark moves.
TEST_F(ManagerUploadTest, FailuresOfTheDiskSayWhy) {
  add();
  const std::string uuid(kUuid);
  const std::string prefix = "vorlan: codebase " + uuid + ": ";
  Result<std::optional<PackfileResult>, ManagerError> staged;
  std::string err;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first flushes" : "after a flush that staged");
    fs::remove_all(staging());
    testing::write_file(staging(), "not a directory\n");
    ::testing::internal::CaptureStderr();
    for (int flush = 0; flush < 2; ++flush) {
      staged = vorlan::testing::run_task(io_, manager_->generate_packfile(uuid));
      ASSERT_FALSE(staged.has_value());
    }
    err = ::testing::internal::GetCapturedStderr();
    const std::string why = "Pack build error: pack I/O error: unable to create " + staging() +
                            ": a regular file is in its place";
    EXPECT_EQ(staged.error().message(), why);
    EXPECT_EQ(err, prefix + "snapshots cannot be staged for upload: " + why + "\n");

    fs::remove(staging());
    staged = vorlan::testing::run_task(io_, manager_->generate_packfile(uuid));
    ASSERT_TRUE(staged.has_value() && staged->has_value());
  }
  const std::string mark =
      tmp_ / ("storage/codebases/" + uuid + "/refs/quokka/snapshots/" + "last-registered");
  testing::make_dirs(mark + ".lock/in-the-way");
  ::testing::internal::CaptureStderr();
  auto marked =
      vorlan::testing::run_task(io_, manager_->mark_registered(uuid, (*staged)->head.hex()));
  ASSERT_FALSE(marked.has_value());
  ASSERT_FALSE(
      vorlan::testing::run_task(io_, manager_->mark_registered(uuid, (*staged)->head.hex())));
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, prefix + "the upload mark cannot be moved: " + marked.error().message() +
                     ": unable to create " + mark + ".lock: a directory is in its place\n");
  fs::remove_all(mark + ".lock");

  const struct {
    std::string_view what;
    std::function<void()> make;
    std::string_view why;
  } unreadable[] = {
      {"a directory", [&] { testing::make_dirs(mark + "/in-the-way"); },
       "it is a directory, not a reference file"},
      {"a symbolic reference",
       [&] { testing::write_file(mark, "ref: refs/quokka/snapshots/head\n"); },
       "it is a symbolic reference to refs/quokka/snapshots/head"},
  };
  for (const auto& c : unreadable) {
    SCOPED_TRACE(c.what);
    fs::remove_all(mark);
    c.make();
    ::testing::internal::CaptureStderr();
    marked = vorlan::testing::run_task(io_, manager_->mark_registered(uuid, (*staged)->head.hex()));
    err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(marked.has_value()) << marked.error().message();
    EXPECT_EQ(*marked, AdvanceResult::kAdvanced);
    EXPECT_TRUE(err.starts_with(prefix + "damaged reference refs/quokka/snapshots/last-registered "
                                         "set aside as "))
        << err;
    EXPECT_TRUE(err.ends_with(std::string(c.why) + "\n")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(testing::read_file(mark), (*staged)->head.hex() + "\n");
  }
}

// What a killed process left staged is gone once the engine opens again: when adding the codebase
// returns, before the first upload job of the new engine stages its own pack.
TEST_F(ManagerUploadTest, ReopenedEngineClearsStaging) {
  add();
  const std::string uuid(kUuid);
  auto staged = vorlan::testing::run_task(io_, manager_->generate_packfile(uuid));
  ASSERT_TRUE(staged.has_value() && staged->has_value());
  testing::write_file(staging() + "/pack-0000000000000000000000000000000000000000.pack", "old");
  testing::write_file(staging() + "/tmp_pack_half", "half");

  std::shared_ptr<const engine::EngineLife> life;
  {
    auto map = manager_->codebases();
    life = static_cast<const SnapshotterEngine&>(*map->at(uuid)).handle().life();
  }
  auto removed = vorlan::testing::run_task(io_, manager_->apply_codebase_specs({}));
  ASSERT_TRUE(removed.has_value());
  life->wait();
  EXPECT_EQ(files_in(staging()).size(), 4u);
  // Enough files that a sweep still running beside the caller would be seen half done.
  for (int i = 0; i < 2000; ++i) {
    testing::write_file(staging() + "/tmp_pack_" + std::to_string(i), "left\n");
  }

  add();
  // Empty as soon as the engine is reachable: an upload job, or the editor told that the codebase
  // is open, never finds an old file there.
  EXPECT_EQ(files_in(staging()), std::vector<std::string>());
  auto restaged = vorlan::testing::run_task(io_, manager_->generate_packfile(uuid));
  ASSERT_TRUE(restaged.has_value()) << restaged.error().message();
  ASSERT_TRUE(restaged->has_value());
  EXPECT_EQ(files_in(staging()),
            (std::vector<std::string>{"pack-" + (*restaged)->pack_id.hex() + ".idx",
                                      "pack-" + (*restaged)->pack_id.hex() + ".pack"}));
}

// An engine that takes no more jobs answers every upload operation with a closed channel.
TEST_F(ManagerUploadTest, EndedEngineClosesTheChannel) {
  add();
  const std::string uuid(kUuid);
  {
    auto map = manager_->codebases();
    static_cast<const SnapshotterEngine&>(*map->at(uuid)).handle().end_for_testing();
  }
  auto g = vorlan::testing::run_task(io_, manager_->generate_packfile(uuid));
  auto m = vorlan::testing::run_task(io_, manager_->mark_registered(uuid, std::string(40, 'a')));
  auto c = vorlan::testing::run_task(io_, manager_->cleanup_packfile(uuid, staging() + "/x.pack"));
  for (const ManagerError* e : {&g.error(), &m.error(), &c.error()}) {
    EXPECT_EQ(e->message(), "Snapshotter worker channel closed");
  }
}

}  // namespace
}  // namespace vorlan::manager
