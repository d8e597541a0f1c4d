// The manager over real engines: what its snapshots hold and say, read back with git.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "src/base/metrics.h"
#include "src/engine/snapshot_writer.h"
#include "src/manager/codebase_snapshot_manager.h"
#include "src/manager/recording_engine_test.h"
#include "src/manager/snapshot_metadata.h"
#include "src/scan/ignore_defaults.h"
#include "tests/support/run_task.h"
#include "tests/support/testing.h"

namespace vorlan::manager {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::RecordingEngine;
using testing::RecordingOpener;
using vorlan::testing::git;
using vorlan::testing::make_dirs;
using vorlan::testing::TempDir;
using vorlan::testing::write_file;

constexpr auto kBound = std::chrono::seconds(120);
constexpr std::string_view kHeadRef = "refs/quokka/snapshots/head";
const std::string kUuid = "6f1c2a8e-5b3d-4e7f-9a0b-1c2d3e4f5a6b";
const std::string kOtherUuid = "0d9e8f7a-6b5c-4d3e-8f2a-1b0c9d8e7f6a";

size_t watch_count(const FileWatcher& watcher) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(watcher.inotify_fd()));
  size_t count = 0;
  for (std::string line; std::getline(info, line);) count += line.starts_with("inotify wd:");
  return count;
}

std::string sh(const std::string& cwd, const std::string& script) {
  auto r = vorlan::testing::run({"sh", "-c", script}, {}, cwd);
  EXPECT_EQ(r.status, 0) << script << "\n" << r.err;
  return r.out;
}

class ManagerEngineTest : public ::testing::Test {
 protected:
  ManagerEngineTest() { make_dirs(dir_ / "home"); }

  ~ManagerEngineTest() override {
    if (manager_) manager_->shutdown();
    manager_.reset();
    EXPECT_TRUE(opener_->wait_all_ended());
  }

  void start(bool watcher, ManagerThreads::Options threads = ManagerThreads::Options()) {
    threads.start_file_watcher = watcher;
    // With `over_` set, nothing is available: every stored byte is over the limits.
    threads.statfs = [over = over_](const std::string&) -> std::optional<StatfsFigures> {
      return StatfsFigures{
          .blocks = 100 * kGiB, .bavail = *over ? 0 : 50 * kGiB, .bsize = 1, .frsize = 1};
    };
    ManagerOptions options{.home = dir_ / "home"};
    options.threads = std::move(threads);
    manager_ = CodebaseSnapshotManager::create(storage(), nullptr, opener_, std::move(options));
  }

  std::string storage() const { return dir_ / storage_name_; }

  Result<AppliedSpecs, ManagerError> apply(std::vector<CodebaseSpec> codebases) {
    return vorlan::testing::run_task(io_, manager_->apply_codebase_specs(std::move(codebases)));
  }
  Result<engine::SnapshotResult, ManagerError> commit(const std::string& message,
                                                      const std::string& uuid = kUuid) {
    return vorlan::testing::run_task(io_, manager_->commit(uuid, message));
  }
  RecordingEngine& engine(const std::string& uuid = kUuid) {
    return dynamic_cast<RecordingEngine&>(*manager_->codebases()->at(uuid));
  }
  FileWatcher& watcher() { return *manager_->threads_for_test().file_watcher_for_test(); }

  // A copy of the codebase's shadow repository that git reads: HEAD on the snapshot reference,
  // the blob stores (and the tree's own object directory) as alternates.
  std::string git_view(const std::string& uuid = kUuid) {
    const std::string out = dir_ / ("view-" + uuid + ".git");
    fs::remove_all(out);
    fs::copy(storage() + "/codebases/" + uuid, out, fs::copy_options::recursive);
    write_file(out + "/HEAD", "ref: " + std::string(kHeadRef) + "\n");
    std::string alternates;
    for (const char* shared : {"roots", "stores"}) {
      if (!fs::is_directory(storage() + "/" + shared)) continue;
      for (const auto& e : fs::recursive_directory_iterator(storage() + "/" + shared)) {
        if (e.is_directory() && e.path().filename() == "objects") {
          alternates += e.path().string() + "\n";
        }
      }
    }
    for (const auto& tree : trees_) {
      if (fs::is_directory(tree + "/.git/objects")) alternates += tree + "/.git/objects\n";
    }
    write_file(out + "/objects/info/alternates", alternates);
    return out;
  }
  std::string git_in(const std::string& repo, std::vector<std::string> args) {
    args.insert(args.begin(), "--git-dir=" + repo);
    return git(dir_.path(), args).out;
  }
  // `git ls-tree -r` of the newest snapshot.
  std::string snapshot_listing(const std::string& uuid = kUuid) {
    return git_in(git_view(uuid), {"ls-tree", "-r", std::string(kHeadRef)});
  }
  std::string head_commit(const std::string& uuid = kUuid) {
    return git_in(git_view(uuid), {"rev-parse", std::string(kHeadRef)});
  }
  // What git takes of `tree` under the built-in defaults: `git add -A` into a separate index.
  std::string oracle_listing(const std::string& tree) {
    const std::string oracle = dir_ / "oracle.git";
    if (!fs::exists(oracle)) {
      git(dir_.path(), {"init", "-q", "--bare", oracle});
      write_file(oracle + "/info/exclude", std::string(scan::kDefaultIgnorePatterns));
    }
    fs::remove(oracle + "/index");
    const std::vector<std::string> at = {"--git-dir=" + oracle, "--work-tree=" + tree};
    auto with = [&](std::vector<std::string> args) {
      args.insert(args.begin(), at.begin(), at.end());
      return git(tree, args).out;
    };
    with({"add", "-A"});
    const std::string written = with({"write-tree"});
    return with({"ls-tree", "-r", written.substr(0, 40)});
  }
  std::string tree(const std::string& name) {
    const std::string path = dir_ / name;
    make_dirs(path);
    trees_.push_back(path);
    return path;
  }

  TempDir dir_;
  std::shared_ptr<std::atomic<bool>> over_ = std::make_shared<std::atomic<bool>>(false);
  std::string storage_name_ = "storage";
  asio::io_context io_;
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>(
      ignore::UserEnv{.home = dir_ / "home", .xdg_config_home = std::nullopt});
  std::shared_ptr<CodebaseSnapshotManager> manager_;
  std::vector<std::string> trees_;
};

// The messages of the start-up commit and of commits for three messages, as git shows them, and
// the ignore-configuration blob they name, for kind 0 and kind 6.
TEST_F(ManagerEngineTest, CommitMessagesAndIgnoreBlobsReadBackInGit) {
  const std::string w = tree("w"), data = tree("data");
  write_file(w + "/a.txt", "a\n");
  write_file(data + "/settings.json", "{}\n");
  write_file(data + "/main.log", "ignored by kind 6\n");
  start(false);
  auto applied = apply({CodebaseSpec{kUuid, w, 1, CodebaseKind::kUnspecified},
                        CodebaseSpec{kOtherUuid, data, 1, CodebaseKind::kEditorDataDir}});
  ASSERT_TRUE(applied && applied->rejected.empty());
  ASSERT_TRUE(commit(to_commit_message(SnapshotMetadataV1{SnapshotReason::manual()})));
  write_file(w + "/b.txt", "b\n");
  ASSERT_TRUE(
      commit(to_commit_message(SnapshotMetadataV1{SnapshotReason::agent_request_start("r1")})));
  ASSERT_TRUE(commit("not a snapshot message"));

  const std::string view = git_view();
  const std::string log = git_in(view, {"log", "--format=%B%x00", std::string(kHeadRef)});
  const std::regex body(
      R"re(quokka-snapshot\n\n\{"v":1,"reason":(\{[^}]*\}),"ignoreBlobId":"([0-9a-f]{40})",)re"
      R"re("latencySeconds":(\d+\.\d+|\d(\.\d+)?e[-+]\d+)\})re");
  const std::vector<std::string> reasons = {
      R"({"type":"MANUAL"})",
      R"({"type":"AGENT_REQUEST_START","requestId":"r1"})",
      R"({"type":"MANUAL"})",
      R"({"type":"ENGINE_STARTUP"})",
  };
  std::vector<std::string> messages;
  for (size_t at = 0, end; (end = log.find('\0', at)) != std::string::npos; at = end + 1) {
    std::string m = log.substr(at, end - at);
    if (m.starts_with("\n")) m.erase(0, 1);  // git's separator between entries
    messages.push_back(m);
  }
  ASSERT_EQ(messages.size(), reasons.size()) << log;
  const std::vector<std::string> commits = [&] {
    std::vector<std::string> out;
    std::istringstream ids(git_in(view, {"rev-list", std::string(kHeadRef)}));
    for (std::string id; std::getline(ids, id);) out.push_back(id);
    return out;
  }();
  ASSERT_EQ(commits.size(), reasons.size());
  std::set<std::string> blob_ids;
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(reasons[i]);
    const std::string& message = messages[i];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(message, m, body)) << message;
    EXPECT_EQ(m[1].str(), reasons[i]);
    blob_ids.insert(m[2].str());
    const std::string raw = git_in(view, {"cat-file", "commit", commits[i]});
    EXPECT_TRUE(raw.ends_with("\n\n" + message)) << raw;
    const auto metadata = parse_metadata_from_message(message);
    ASSERT_TRUE(metadata.has_value());
    const auto& v1 = std::get<SnapshotMetadataV1>(*metadata);
    EXPECT_TRUE(v1.latency.has_value());
    ASSERT_TRUE(v1.ignore_blob_id.has_value());
    EXPECT_EQ(v1.ignore_blob_id->hex(), m[2].str());
  }
  ASSERT_EQ(blob_ids.size(), 1u);  // one configuration, one blob
  const std::string kind0 = git_in(view, {"cat-file", "blob", *blob_ids.begin()});
  EXPECT_EQ(kind0.size(), 756u);
  EXPECT_EQ(kind0, engine::ignore_config_text(ignore_config_for_kind(CodebaseKind::kUnspecified)));

  // Kind 6: Git's ignore files off (one byte longer), then its 19 lines after their header.
  const std::string data_view = git_view(kOtherUuid);
  const std::string data_message =
      git_in(data_view, {"log", "-1", "--format=%B", std::string(kHeadRef)});
  std::smatch m;
  const std::string trimmed = data_message.substr(0, data_message.find_last_not_of('\n') + 1);
  ASSERT_TRUE(std::regex_match(trimmed, m, body)) << data_message;
  const std::string kind6 = git_in(data_view, {"cat-file", "blob", m[2].str()});
  const std::string_view text6 = builtin_ignore_text(CodebaseKind::kEditorDataDir);
  EXPECT_EQ(text6.size(), 350u);
  EXPECT_EQ(kind6.size(), 757u + 26u + text6.size());
  EXPECT_TRUE(kind6.ends_with(text6));
  EXPECT_EQ(snapshot_listing(kOtherUuid).find("main.log"), std::string::npos);
}

// A kind-7 codebase keeps what its allow-list names and nothing else.
TEST_F(ManagerEngineTest, ClaudeConfigKindKeepsItsAllowList) {
  const std::string c = tree("claude");
  for (const char* f :
       {"CLAUDE.md", "skills/review/SKILL.md", "cache/blob.txt", "plugins/cache/p/plugin.json",
        "plugins/marketplaces/m.json", "history.jsonl", "todos/t.json", "settings.json"}) {
    write_file(c + "/" + f, std::string(f) + "\n");
  }
  start(false);
  ASSERT_TRUE(apply({CodebaseSpec{kUuid, c, 1, CodebaseKind::kClaudeConfigDir}}));
  std::set<std::string> names;
  std::istringstream listing(snapshot_listing());
  for (std::string line; std::getline(listing, line);)
    names.insert(line.substr(line.find('\t') + 1));
  EXPECT_EQ(names,
            (std::set<std::string>{"CLAUDE.md", "history.jsonl", "plugins/cache/p/plugin.json",
                                   "skills/review/SKILL.md"}));
}

// Reconciliation over real engines: a root that cannot open is rejected while the others apply;
// an engine ended through its handle answers "closed" until the next reconciliation reopens it,
// which continues the same history; an empty list ends every engine thread.
TEST_F(ManagerEngineTest, ReconciliationOpensReopensAndEndsRealEngines) {
  const std::string w = tree("w");
  write_file(w + "/a.txt", "a\n");
  start(false);
  auto applied = apply({CodebaseSpec{kOtherUuid, dir_ / "missing", 1, CodebaseKind::kUnspecified},
                        CodebaseSpec{kUuid, w, 1, CodebaseKind::kUnspecified}});
  ASSERT_TRUE(applied);
  ASSERT_EQ(applied->rejected.size(), 1u);
  EXPECT_EQ(applied->rejected[0].codebase_uuid, kOtherUuid);
  EXPECT_EQ(manager_->get_codebase_uuids(), std::vector<std::string>{kUuid});

  const std::string first_head = head_commit();
  ASSERT_TRUE(engine().end());
  auto closed = commit("m");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "Snapshotter worker channel closed");

  ASSERT_TRUE(apply({CodebaseSpec{kUuid, w, 1, CodebaseKind::kUnspecified}}));
  EXPECT_FALSE(engine().ended());
  write_file(w + "/b.txt", "b\n");
  ASSERT_TRUE(commit("m"));
  const std::string view = git_view();
  // The start-up commit of the new engine follows the old history, then the commit.
  EXPECT_EQ(git_in(view, {"rev-list", "--count", std::string(kHeadRef)}), "3\n");
  EXPECT_EQ(git_in(view, {"rev-parse", std::string(kHeadRef) + "~2"}), first_head);
  EXPECT_NE(git_in(view, {"ls-tree", "-r", "--name-only", std::string(kHeadRef)}).find("b.txt"),
            std::string::npos);

  ASSERT_TRUE(apply({}));
  EXPECT_TRUE(opener_->wait_all_ended());
}

// Without a watcher every snapshot scans fully: an edit made behind the engine's back is in the
// next one.
TEST_F(ManagerEngineTest, EditBehindTheEnginesBackIsInTheNextSnapshot) {
  const std::string w = tree("w");
  write_file(w + "/a.txt", "a\n");
  start(false);
  ASSERT_TRUE(apply({CodebaseSpec{kUuid, w, 1, CodebaseKind::kUnspecified}}));
  write_file(w + "/sub/new.txt", "new\n");
  ::chmod((w + "/a.txt").c_str(), 0755);
  ASSERT_TRUE(commit("m"));
  EXPECT_EQ(snapshot_listing(), oracle_listing(w));
  EXPECT_EQ(engine().full_scans(), std::vector<bool>{true});
}

// Edits seen through inotify end in the next snapshot, which takes only the reported paths:
// after each edit (and a marker written behind it, whose arrival shows that every earlier event
// has been delivered) no requirement is pending, and the snapshot lists what git lists.
TEST_F(ManagerEngineTest, WatchedEditsEndInIncrementalSnapshots) {
  const std::string w = tree("w"), outside = tree("outside");
  for (const char* f : {"a.txt", "b.txt", "c.txt", "d/1.txt", "d/e/2.txt"}) {
    write_file(w + "/" + f, std::string(f) + "\n");
  }
  for (const char* f : {"x.txt", "y/z.txt", "y/deeper/q.txt"}) {
    write_file(outside + "/tree/" + f, std::string(f) + "\n");
  }
  start(true);
  ASSERT_TRUE(apply({CodebaseSpec{kUuid, w, 1, CodebaseKind::kUnspecified}}));
  ASSERT_TRUE(commit("m"));  // the first commit after the start-up pass scans fully

  const struct {
    std::string_view name;
    std::string script;
  } edits[] = {
      {"create", "echo new > new.txt"},
      {"append", "echo more >> a.txt"},
      {"chmod", "chmod +x b.txt"},
      {"delete", "rm c.txt"},
      {"rename a file", "mv new.txt renamed.txt"},
      {"move a directory with files", "mv d moved"},
      {"mkdir -p and write in one burst", "mkdir -p a/b && echo x > a/b/f"},
      {"cp -r of a tree", "cp -r " + outside + "/tree copied"},
  };
  int step = 0;
  for (const auto& e : edits) {
    SCOPED_TRACE(e.name);
    sh(w, e.script);
    const std::string marker = "marker-" + std::to_string(step++);
    write_file(w + "/" + marker, "m\n");
    ASSERT_TRUE(engine().wait_sent(marker));
    EXPECT_EQ(manager_->full_scan_requirement(kUuid), std::nullopt);
    auto r = commit("m");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_NE(r->tree_strategy, engine::TreeStrategy::kFull);
    EXPECT_FALSE(engine().full_scans().back());
    EXPECT_EQ(snapshot_listing(), oracle_listing(w));
  }
}

// Whenever events may have been lost, the next commit scans fully and so takes an edit whose
// events were dropped; a watcher error leaves every later commit full as well.
TEST_F(ManagerEngineTest, LostEventsMakeTheNextSnapshotFull) {
  enum class Loss { kQueueFull, kWatcherError, kRescan, kQueueDisconnected };
  const struct {
    std::string_view reason;
    Loss loss;
    bool later_full;
  } cases[] = {
      {"queue_full", Loss::kQueueFull, false},
      {"watcher_error", Loss::kWatcherError, true},
      {"watcher_rescan", Loss::kRescan, false},
      // The drain thread ended by a fault: every batch after it finds the queue gone.
      {"queue_disconnected", Loss::kQueueDisconnected, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    base::metrics::ScopedTestRecorder recorder;
    const std::string w = tree(std::string(c.reason));
    write_file(w + "/a.txt", "a\n");
    auto paused = std::make_shared<std::latch>(1);
    auto resume = std::make_shared<std::latch>(1);
    ManagerThreads::Options threads;
    if (c.loss == Loss::kQueueFull) {
      threads.drain_before_wait = [paused, resume, first = std::make_shared<bool>(true)] {
        if (std::exchange(*first, false)) {
          paused->count_down();
          resume->wait();
        }
      };
    }
    if (c.loss == Loss::kQueueDisconnected) {
      threads.drain_before_wait = [] { throw std::runtime_error("drain fault of the test"); };
    }
    storage_name_ = "storage-" + std::string(c.reason);
    start(true, std::move(threads));
    if (c.loss == Loss::kQueueFull) paused->wait();
    if (c.loss == Loss::kQueueDisconnected) {
      ASSERT_TRUE(manager_->threads_for_test().drain_progress()->wait_ended(kBound));
    }
    ASSERT_TRUE(apply({CodebaseSpec{kUuid, w, 1, CodebaseKind::kUnspecified}}));
    ASSERT_TRUE(commit("m"));  // clears the start-up requirement
    ASSERT_EQ(manager_->full_scan_requirement(kUuid), std::nullopt);
    switch (c.loss) {
      case Loss::kQueueFull:
        for (size_t i = 0; i <= kBatchQueueCapacity; ++i) {
          watcher().inject(NotifyEvent{.kind = ChangeKind::kModify,
                                       .paths = {dir_ / ("elsewhere/" + std::to_string(i))},
                                       .rescan = false});
        }
        break;
      case Loss::kWatcherError:
        watcher().inject(NotifyError{.error = base::IoError::from_errno(ENOSPC), .paths = {w}});
        break;
      case Loss::kRescan:
        watcher().inject(NotifyEvent{.kind = ChangeKind::kOther, .paths = {}, .rescan = true});
        break;
      case Loss::kQueueDisconnected:
        write_file(w + "/first.txt", "its event finds no drain\n");
        break;
    }
    watcher().sync();
    ASSERT_TRUE(watcher().flags().reconciliation_required);
    write_file(w + "/meanwhile.txt", "made while events were dropped\n");
    watcher().sync();
    resume->count_down();
    auto r = commit("m");
    ASSERT_TRUE(r) << r.error().message();
    // An inactive watcher's flag is never read again: every commit scans fully anyway.
    EXPECT_EQ(watcher().flags().reconciliation_required, c.later_full);
    EXPECT_EQ(snapshot_listing(), oracle_listing(w));
    EXPECT_EQ(
        recorder->counter_total("codebase_snapshot.client.file_watcher.reconciliation_required",
                                {{"reason", std::string(c.reason)}}),
        1u);
    ASSERT_TRUE(commit("m"));
    EXPECT_EQ(engine().full_scans(), (std::vector<bool>{true, true, c.later_full}));
    manager_->shutdown();
    manager_.reset();
    ASSERT_TRUE(opener_->wait_all_ended());
  }
}

// A codebase named by its Git directory is watched at its working tree: an edit there reaches the
// engine and the next snapshot; removing the codebase leaves no watch.
TEST_F(ManagerEngineTest, GitDirectorySpecIsWatchedAtItsWorkingTree) {
  const std::string repo = tree("repo");
  git(repo, {"init", "-q"});
  write_file(repo + "/a.txt", "a\n");
  start(true);
  ASSERT_TRUE(apply({CodebaseSpec{kUuid, repo + "/.git", 1, CodebaseKind::kUnspecified}}));
  EXPECT_EQ(engine().root(), repo);
  EXPECT_EQ(watcher().watched_roots(), std::set<std::string>{repo});
  ASSERT_TRUE(commit("m"));
  write_file(repo + "/src/main.c", "int main(void) { return 0; }\n");
  ASSERT_TRUE(engine().wait_sent("src/main.c"));
  auto r = commit("m");
  ASSERT_TRUE(r);
  EXPECT_FALSE(engine().full_scans().back());
  EXPECT_NE(snapshot_listing().find("\tsrc/main.c\n"), std::string::npos);
  ASSERT_TRUE(apply({}));
  EXPECT_EQ(watch_count(watcher()), 0u);
}

// Files written and closed right before a commit are in its snapshot, though the watcher passes
// their events on asynchronously: each round appends to every file and adds one, then commits at
// once, without a full scan, and its snapshot is what git takes of the tree.
TEST_F(ManagerEngineTest, CommitRightAfterWritesHoldsEveryEdit) {
  constexpr int kFiles = 50;
  constexpr int kRounds = 15;
  const std::string w = tree("w");
  make_dirs(w + "/sub");
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(w + (i % 2 ? "/sub/f" : "/f") + std::to_string(i) + ".txt");
    write_file(files.back(), "start\n");
  }
  start(true);
  ASSERT_TRUE(apply({CodebaseSpec{kUuid, w, 1, CodebaseKind::kUnspecified}}));
  ASSERT_TRUE(commit("m"));  // clears the start-up requirement
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    for (const std::string& file : files) {
      std::ofstream(file, std::ios::app) << "round " << round << "\n";
    }
    write_file(w + "/sub/new" + std::to_string(round) + ".txt", "new\n");
    auto r = commit("m");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_FALSE(engine().full_scans().back());
    ASSERT_EQ(snapshot_listing(), oracle_listing(w));
  }
}

// Over the operational budget commits succeed without a new snapshot and nothing is forwarded;
// after the budget recovers the next snapshot scans fully and takes what changed meanwhile.
TEST_F(ManagerEngineTest, ExceededBudgetPausesSnapshots) {
  const std::string w = tree("w");
  write_file(w + "/a.txt", "a\n");
  ManagerThreads::Options threads;
  threads.monitor_interval = std::chrono::milliseconds(1);
  start(true, std::move(threads));
  ASSERT_TRUE(apply({CodebaseSpec{kUuid, w, 1, CodebaseKind::kUnspecified}}));
  ASSERT_TRUE(commit("m"));
  const auto monitor = manager_->threads_for_test().monitor_progress();
  auto two_more_checks = [&] {
    return monitor->wait_for_checks(monitor->completed_checks() + 2, kBound);
  };

  *over_ = true;
  ASSERT_TRUE(two_more_checks());
  ASSERT_FALSE(manager_->is_within_storage_budget());
  const std::string before = head_commit();
  const auto drain = manager_->threads_for_test().drain_progress();
  const uint64_t batches = drain->batches();
  write_file(w + "/paused.txt", "written while over budget\n");
  ASSERT_TRUE(drain->wait_for_batches(batches + 1, kBound));
  EXPECT_FALSE(engine().was_sent("paused.txt"));
  ASSERT_TRUE(commit("m"));
  EXPECT_EQ(head_commit(), before);
  EXPECT_EQ(engine().full_scans().size(), 1u);  // no job sent

  *over_ = false;
  ASSERT_TRUE(two_more_checks());
  ASSERT_TRUE(manager_->is_within_storage_budget());
  ASSERT_TRUE(commit("m"));
  EXPECT_NE(head_commit(), before);
  EXPECT_EQ(engine().full_scans(), (std::vector<bool>{true, true}));
  EXPECT_EQ(snapshot_listing(), oracle_listing(w));
}

}  // namespace
}  // namespace vorlan::manager
