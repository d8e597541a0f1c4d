#include "src/engine/snapshotter.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "src/engine/fake_writer_test.h"
#include "src/git/commit.h"
#include "src/git/tree.h"
#include "src/scan/ignore_defaults.h"
#include "src/storage/unreadable_packs_test.h"
#include "tests/support/testing.h"

namespace vorlan::engine {
namespace {

namespace fs = std::filesystem;
using testing_support::write_index;

SnapshotterConfig config_for(const std::string& base, const std::string& uuid) {
  SnapshotterConfig c;
  c.base_dir = base;
  c.codebase_uuid = uuid;
  return c;
}

ignore::UserEnv env_in(const testing::TempDir& tmp) {
  return ignore::UserEnv{.home = tmp / "home", .xdg_config_home = std::nullopt};
}

// The open leaves the shadow repository without HEAD and config, works on the repository's work
// tree, and starts with both flags clear and an empty buffer.
TEST(SnapshotterTest, OpenAssemblesTheEngineState) {
  testing::TempDir tmp;
  testing::make_dirs(tmp / "repo");
  testing::git(tmp / "repo", {"init", "-q"});
  testing::make_dirs(tmp / "plain");
  const struct {
    std::string_view what;
    std::string root;
    bool has_index;
  } cases[] = {{"repository", tmp / "repo", true}, {"plain directory", tmp / "plain", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string uuid(c.what == "repository" ? "r" : "p");
    auto s = Snapshotter::open(c.root, config_for(tmp / "base", uuid), env_in(tmp));
    ASSERT_TRUE(s.has_value()) << s.error().debug();
    Snapshotter& snap = **s;
    EXPECT_EQ(snap.root(), c.root);
    EXPECT_EQ(snap.shadow.index_path().has_value(), c.has_index);
    EXPECT_FALSE(fs::exists(tmp / ("base/codebases/" + uuid + "/HEAD")));
    EXPECT_FALSE(fs::exists(tmp / ("base/codebases/" + uuid + "/config")));
    EXPECT_EQ(snap.blob_objects_dir, snap.shared_root.path() + "/objects");
    EXPECT_TRUE(fs::is_directory(snap.blob_objects_dir + "/pack"));
    EXPECT_FALSE(snap.needs_full_scan);
    EXPECT_FALSE(snap.last_pass_failed);
    EXPECT_EQ(snap.changes.size(), 0u);
    EXPECT_EQ(snap.index_path(), tmp / ("base/codebases/" + uuid + "/secondary-index"));
  }
  auto bad = Snapshotter::open(tmp / "plain", config_for("", "u"), env_in(tmp));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "base_dir must be set in SnapshotterConfig");
}

// The engine's passes take rule files from its rule cache only while they are unchanged: a
// ".gitignore" rewritten between two passes with the same size decides the next incremental
// pass, which reads that file alone again.
TEST(SnapshotterTest, PassesSeeARuleFileEditedSinceTheLastPass) {
  testing::TempDir tmp;
  const std::string tree = tmp / "tree";
  testing::write_file(tree + "/sub/.gitignore", "b.txt\n");
  testing::write_file(tree + "/sub/a.txt", "a");
  testing::write_file(tree + "/sub/b.txt", "b");
  auto opened = Snapshotter::open(tree, config_for(tmp / "base", "u"), env_in(tmp));
  ASSERT_TRUE(opened.has_value()) << opened.error().debug();
  Snapshotter& s = **opened;
  // The test's files are moments old, too recent to be kept: a clock an hour ahead keeps them.
  s.rule_cache = std::make_shared<ignore::RuleCache>(ignore::RuleCache::Limits{}, [] {
    struct timespec t;
    ::clock_gettime(CLOCK_REALTIME, &t);
    return (int64_t{t.tv_sec} + 3600) * 1'000'000'000;
  });
  s.ignore_node = scan::IgnoreNode::create(s.root(), s.config.ignore, s.user_env, s.rule_cache);
  ASSERT_TRUE(s.startup(SnapshotOptions::defaults()).has_value());
  auto tracked = [&](std::string_view path) {
    return s.secondary_index.index().find(path).has_value();
  };
  auto pass = [&](std::initializer_list<std::string_view> paths) {
    for (std::string_view path : paths) {
      s.changes.record_canonical(RelPathBuf::try_from_bstr(path).value());
    }
    ASSERT_TRUE(s.snapshot(SnapshotOptions::defaults()).has_value());
  };
  EXPECT_TRUE(tracked("sub/a.txt"));
  EXPECT_FALSE(tracked("sub/b.txt"));
  // A pass that probes below "sub" keeps its rule file in the cache.
  testing::write_file(tree + "/sub/a.txt", "a2");
  pass({"sub/a.txt", "sub/b.txt"});
  EXPECT_TRUE(tracked("sub/a.txt"));
  EXPECT_FALSE(tracked("sub/b.txt"));

  testing::write_file(tree + "/sub/.gitignore", "a.txt\n");
  const struct timespec old[2] = {{.tv_sec = 1'000'000'000, .tv_nsec = 0},
                                  {.tv_sec = 1'000'000'000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tree + "/sub/.gitignore").c_str(), old, 0), 0);
  const uint64_t reads = s.rule_cache->reads();
  // Only the two files are reported, so the pass stays incremental and its rules come from the
  // cache, checked against the disk.
  pass({"sub/a.txt", "sub/b.txt"});
  EXPECT_FALSE(tracked("sub/a.txt"));
  EXPECT_TRUE(tracked("sub/b.txt"));
  EXPECT_EQ(s.rule_cache->reads(), reads + 1);
}

// A codebase without entries of its own adopts the published baseline of its ignore
// configuration, dated exactly as the marker says when that fits; one with entries never does.
TEST(SnapshotterTest, OpenAdoptsABaselineOnlyIntoAnEmptyIndex) {
  testing::TempDir tmp;
  testing::make_dirs(tmp / "tree");
  const std::string base = tmp / "base";
  // The first open makes the shared root; its baseline is then published by hand.
  std::string root_dir;
  {
    auto first = Snapshotter::open(tmp / "tree", config_for(base, "first"), env_in(tmp));
    ASSERT_TRUE(first.has_value());
    root_dir = (*first)->shared_root.path();
  }
  const storage::SharedRoot shared("k", root_dir);
  write_index(tmp / "published", {"a", "b", "c"});
  const std::string fingerprint = scan::ignore_config_hash(IgnoreConfig{});

  enum class Own { kMissing, kCorrupt, kEmpty, kOneEntry };
  const struct {
    std::string_view what;
    Own own;
    std::string fingerprint;
    int64_t written_at;
    bool adopted;
  } cases[] = {
      {"missing index", Own::kMissing, fingerprint, 1234567, true},
      {"corrupt index", Own::kCorrupt, fingerprint, 1234567, true},
      {"empty index", Own::kEmpty, fingerprint, 4000000000, true},
      {"time before the epoch", Own::kMissing, fingerprint, -5, true},
      {"time past 32 bits", Own::kMissing, fingerprint, int64_t{1} << 32, true},
      {"index with an entry", Own::kOneEntry, fingerprint, 1234567, false},
      {"other ignore configuration", Own::kMissing, "0123456789abcdef", 1234567, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string uuid = "u" + std::to_string(n++);
    const std::string index = base + "/codebases/" + uuid + "/secondary-index";
    testing::make_dirs(base + "/codebases/" + uuid);
    switch (c.own) {
      case Own::kMissing:
        break;
      case Own::kCorrupt:
        testing::write_file(index, "DIRC garbage");
        break;
      case Own::kEmpty:
        write_index(index, {});
        break;
      case Own::kOneEntry:
        write_index(index, {"mine"});
        break;
    }
    ASSERT_TRUE(
        shared.write_baseline_and_marker(tmp / "published", 3, c.fingerprint, c.written_at));
    auto s = Snapshotter::open(tmp / "tree", config_for(base, uuid), env_in(tmp));
    ASSERT_TRUE(s.has_value()) << s.error().debug();
    const auto& entries = (*s)->secondary_index.index().entries();
    if (!c.adopted) {
      EXPECT_EQ(entries.size(), c.own == Own::kOneEntry ? 1u : 0u);
      continue;
    }
    EXPECT_EQ(entries.size(), 3u);
    EXPECT_EQ(testing::read_file(index),
              testing::read_file(root_dir + "/secondary-index-baseline"));
    struct stat st;
    ASSERT_EQ(::stat(index.c_str(), &st), 0);
    if (c.written_at >= 0 && c.written_at < (int64_t{1} << 32)) {
      EXPECT_EQ(st.st_mtim.tv_sec, c.written_at);
      EXPECT_EQ(st.st_mtim.tv_nsec, 0);
      EXPECT_EQ((*s)->secondary_index.index_mtime_secs(), static_cast<uint32_t>(c.written_at));
    } else {
      EXPECT_GT(st.st_mtim.tv_sec, 1700000000) << "the copy keeps its own time";
    }
  }
}

// Objects still held in memory when the engine state goes away reach a pack of the shadow
// repository.
TEST(SnapshotterTest, DestructionFlushesStagedObjects) {
  testing::TempDir tmp;
  testing::make_dirs(tmp / "tree");
  git::ObjectId staged;
  {
    auto s = Snapshotter::open(tmp / "tree", config_for(tmp / "base", "u"), env_in(tmp));
    ASSERT_TRUE(s.has_value());
    auto id = (*s)->shadow.write_deduped(git::ObjectKind::kBlob, "left in memory\n");
    ASSERT_TRUE(id.has_value());
    staged = *id;
    EXPECT_FALSE(fs::exists(tmp / "base/codebases/u/objects/pack"));
  }
  std::vector<std::string> idx;
  for (const auto& e : fs::directory_iterator(tmp / "base/codebases/u/objects/pack")) {
    if (e.path().extension() == ".idx") idx.push_back(e.path());
  }
  ASSERT_EQ(idx.size(), 1u);
  auto listed = testing::run({"git", "verify-pack", "-v", idx[0]});
  EXPECT_NE(listed.out.find(staged.hex()), std::string::npos) << listed.out;
  EXPECT_EQ(staged.hex(), testing::git_hash_object("left in memory\n"));
}

// `git fsck --full --strict` of the shadow repository, HEAD detached at the snapshot head, the
// blob store and the user's repository as alternates; empty when clean, else what git said.
std::string fsck_problems(const Snapshotter& s, const std::string& user_objects) {
  const std::string dir = s.shadow.shadow_dir();
  const std::string head = testing::read_file(dir + "/refs/quokka/snapshots/head");
  testing::write_file(dir + "/HEAD", head);
  testing::write_file(dir + "/objects/info/alternates",
                      s.blob_objects_dir + "\n" + user_objects + "\n");
  auto r = testing::git_may_fail(dir, {"-c", "fsck.hasDotgit=warn", "--git-dir=" + dir, "fsck",
                                       "--full", "--strict", "--no-progress"});
  fs::remove(dir + "/HEAD");
  fs::remove_all(dir + "/objects/info");
  return r.status == 0 ? std::string() : r.out + r.err;
}

// The shadow repository removed while the engine runs: a pass that begins after the removal
// writes every object its commit needs again (the sanitised `.git/config` blob of the index
// among them), and a pass during which it goes fails rather than name what is gone; the next
// one writes the repository anew. Every commit the engine answers for is whole.
TEST(SnapshotterTest, AShadowRepositoryRemovedUnderTheEngineIsWrittenAnew) {
  testing::TempDir tmp;
  const std::string repo = tmp / "repo";
  testing::write_file(repo + "/a.txt", "one\n");
  testing::write_file(repo + "/d/e/b.txt", "two\n");
  testing::git(repo, {"init", "-q"});
  testing::git(repo, {"add", "-A"});
  testing::git(
      repo, {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "first"});
  auto opened = Snapshotter::open(repo, config_for(tmp / "base", "u"), env_in(tmp));
  ASSERT_TRUE(opened.has_value()) << opened.error().debug();
  Snapshotter& s = **opened;
  ASSERT_TRUE(s.startup(SnapshotOptions::defaults()).has_value());
  const std::string user_objects = repo + "/.git/objects";
  ASSERT_EQ(fsck_problems(s, user_objects), "");
  auto edit = [&](std::string_view text) {
    testing::write_file(repo + "/a.txt", std::string(text));
    s.changes.record_canonical(RelPathBuf::try_from_bstr("a.txt").value());
  };

  fs::remove_all(s.shadow.shadow_dir());
  edit("one, two\n");
  auto after = s.snapshot(SnapshotOptions::defaults());
  ASSERT_TRUE(after.has_value()) << after.error().debug();
  EXPECT_EQ(fsck_problems(s, user_objects), "");

  s.set_writer_for_testing([](Snapshotter& snap, const SnapshotMode& mode, bool full_rebuild,
                              const SnapshotOptions& options) {
    fs::remove_all(snap.shadow.shadow_dir());
    return Snapshotter::engine_writer(snap, mode, full_rebuild, options);
  });
  edit("one, two, three\n");
  auto during = s.snapshot(SnapshotOptions::defaults());
  ASSERT_FALSE(during.has_value());
  EXPECT_NE(during.error().message().find("was removed during the pass"), std::string::npos)
      << during.error().message();

  s.set_writer_for_testing(nullptr);
  auto next = s.snapshot(SnapshotOptions::defaults());
  ASSERT_TRUE(next.has_value()) << next.error().debug();
  EXPECT_EQ(fsck_problems(s, user_objects), "");
}

// A Git repository with two files (and `more`, path and content), committed, and an engine on it
// past its start-up pass.
struct RunningEngine {
  testing::TempDir tmp;
  std::string repo = tmp / "repo";
  std::unique_ptr<Snapshotter> engine;

  explicit RunningEngine(const std::vector<std::pair<std::string, std::string>>& more = {}) {
    testing::write_file(repo + "/a.txt", "one\n");
    testing::write_file(repo + "/d/e/b.txt", "two\n");
    for (const auto& [path, content] : more) testing::write_file(repo + "/" + path, content);
    testing::git(repo, {"init", "-q"});
    testing::git(repo, {"add", "-A"});
    testing::git(repo, {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m",
                        "first"});
    auto opened = Snapshotter::open(repo, config_for(tmp / "base", "u"), env_in(tmp));
    EXPECT_TRUE(opened.has_value()) << opened.error().debug();
    engine = std::move(*opened);
    EXPECT_TRUE(engine->startup(SnapshotOptions::defaults()).has_value());
  }
  std::string head_path() const {
    return engine->shadow.shadow_dir() + "/refs/quokka/snapshots/head";
  }
  std::string head() const { return testing::read_file(head_path()); }
  std::string user_objects() const { return repo + "/.git/objects"; }
  Result<SnapshotResult> edit_and_snapshot(std::string_view text) {
    testing::write_file(repo + "/a.txt", std::string(text));
    engine->changes.record_canonical(RelPathBuf::try_from_bstr("a.txt").value());
    return engine->snapshot(SnapshotOptions::defaults());
  }
  std::vector<git::ObjectId> parents(const git::ObjectId& commit) {
    auto found = engine->shadow.objects().find(commit);
    EXPECT_TRUE(found.has_value() && found->has_value());
    return git::parse_commit((*found)->bytes).value().parents;
  }
};

// Files of one content in one pass, at the start-up pass (the two reflogs of a new repository
// among them) and in a later one: every pack the engine wrote holds each object once, which
// git's verify-pack requires of a pack.
TEST(SnapshotterTest, FilesOfOneContentAreStoredOnceInAPack) {
  std::vector<std::pair<std::string, std::string>> copies;
  for (int i = 0; i < 12; ++i) copies.emplace_back("copy" + std::to_string(i), "same\n");
  RunningEngine e(copies);
  Snapshotter& s = *e.engine;
  for (const char* path : {"a.txt", "d/e/b.txt"}) {
    testing::write_file(e.repo + "/" + path, "both the same now\n");
    s.changes.record_canonical(RelPathBuf::try_from_bstr(path).value());
  }
  auto next = s.snapshot(SnapshotOptions::defaults());
  ASSERT_TRUE(next.has_value()) << next.error().debug();

  size_t checked = 0;
  for (const std::string& dir : {s.blob_objects_dir, s.shadow.shadow_dir() + "/objects"}) {
    if (!fs::exists(dir + "/pack")) continue;
    for (const auto& entry : fs::directory_iterator(dir + "/pack")) {
      if (entry.path().extension() != ".idx") continue;
      auto r = testing::git_may_fail(e.tmp.path(), {"verify-pack", entry.path().string()});
      EXPECT_EQ(r.status, 0) << entry.path() << ": " << r.out << r.err;
      ++checked;
    }
  }
  EXPECT_GE(checked, 2u);
  EXPECT_EQ(fsck_problems(s, e.user_objects()), "");
}

// Every pack of the shadow repository deleted under the running engine (a disk cleaner), or the
// head rewritten to an unknown id by another program: the next snapshot starts a new history,
// with the line the open writes for a damaged head, and names no object that is gone; the one
// after it builds on it. Every commit the engine answers for passes `git fsck --strict`.
TEST(SnapshotterTest, AHeadWhoseCommitIsGoneStartsANewHistory) {
  const struct {
    std::string_view name;
    void (*damage)(RunningEngine&);
  } cases[] = {
      {"packs deleted",
       [](RunningEngine& e) {
         for (const auto& entry :
              fs::directory_iterator(e.engine->shadow.shadow_dir() + "/objects/pack")) {
           fs::remove(entry.path());
         }
       }},
      {"head rewritten",
       [](RunningEngine& e) {
         testing::write_file(e.head_path(), "1234567890abcdef1234567890abcdef12345678\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningEngine e;
    ASSERT_EQ(fsck_problems(*e.engine, e.user_objects()), "");
    const std::string old_head = e.head();
    c.damage(e);

    ::testing::internal::CaptureStderr();
    auto after = e.edit_and_snapshot("one, two\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(after.has_value()) << after.error().debug();
    EXPECT_TRUE(
        err.starts_with("vorlan: codebase u: damaged reference refs/quokka/snapshots/head "
                        "set aside as "))
        << err;
    EXPECT_EQ(e.head(), after->commit_id.hex() + "\n");
    EXPECT_EQ(e.parents(after->commit_id), std::vector<git::ObjectId>{}) << "a new history";
    EXPECT_EQ(fsck_problems(*e.engine, e.user_objects()), "");

    auto next = e.edit_and_snapshot("one, two, three\n");
    ASSERT_TRUE(next.has_value()) << next.error().debug();
    EXPECT_EQ(e.parents(next->commit_id), std::vector<git::ObjectId>{after->commit_id});
    EXPECT_EQ(fsck_problems(*e.engine, e.user_objects()), "");
    EXPECT_NE(old_head, e.head());
  }
}

// The ".pack" and ".idx" files of a pack directory.
std::set<std::string> pack_files(const std::string& pack_dir) {
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(pack_dir)) files.insert(entry.path());
  return files;
}

// Packs deleted by a cleaner under the running engine, not merged by a repack. Blob store packs
// deleted, between passes or during one: no snapshot the engine answers for names a blob that is
// gone (a pass during which they go runs again at once, and writes again what its index names).
// Every shadow pack but the newest deleted: the head's commit is still there, its history is not,
// so the next snapshot starts a new history, with the line of a damaged head. After either, every
// commit the engine answers for passes `git fsck --strict`, and the snapshot after builds on it.
TEST(SnapshotterTest, PacksDeletedByACleanerAreWrittenAgainOrStartANewHistory) {
  const struct {
    std::string_view name;
    bool during_the_pass;
    bool new_history;
  } cases[] = {
      {"blob store packs, between passes", false, false},
      {"blob store packs, during the pass", true, false},
      {"shadow packs but the newest", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningEngine e;
    Snapshotter& s = *e.engine;
    const std::set<std::string> older = pack_files(s.shadow.shadow_dir() + "/objects/pack");
    // Files the user's repository does not hold, so that their blobs live in the blob store.
    // What goes on from here changes only other files: every blob the history names can be
    // written again.
    testing::write_file(e.repo + "/c.txt", "three\n");
    testing::write_file(e.repo + "/d/f.txt", "four\n");
    s.changes.record_canonical(RelPathBuf::try_from_bstr("c.txt").value());
    s.changes.record_canonical(RelPathBuf::try_from_bstr("d/f.txt").value());
    ASSERT_TRUE(s.snapshot(SnapshotOptions::defaults()).has_value());
    const std::string old_head = e.head();
    auto delete_packs = [&] {
      if (c.new_history) {
        for (const std::string& f : older) fs::remove(f);
      } else {
        fs::remove_all(s.blob_objects_dir + "/pack");
      }
    };

    if (c.during_the_pass) {
      int passes = 0;
      s.set_writer_for_testing([&](Snapshotter& snap, const SnapshotMode& mode, bool full_rebuild,
                                   const SnapshotOptions& options) {
        if (passes++ == 0) delete_packs();
        return Snapshotter::engine_writer(snap, mode, full_rebuild, options);
      });
      // The pass that lost them fails before its reference moves, and runs again at once as a
      // start-up pass, which writes them anew: the request is answered by a snapshot that names
      // nothing gone.
      auto during = e.edit_and_snapshot("one, two, three\n");
      ASSERT_TRUE(during.has_value()) << during.error().debug();
      EXPECT_EQ(passes, 2);
      EXPECT_EQ(fsck_problems(s, e.user_objects()), "");
      EXPECT_EQ(e.parents(during->commit_id).size(), 1u) << "the history goes on";
      s.set_writer_for_testing(nullptr);
    } else {
      delete_packs();
    }
    ::testing::internal::CaptureStderr();
    auto after = e.edit_and_snapshot("one, two, three, four\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(after.has_value()) << after.error().debug();
    EXPECT_EQ(fsck_problems(s, e.user_objects()), "");
    if (c.new_history) {
      EXPECT_TRUE(
          err.starts_with("vorlan: codebase u: damaged reference refs/quokka/snapshots/head "
                          "set aside as "))
          << err;
      EXPECT_NE(err.find("its history cannot be read"), std::string::npos) << err;
      EXPECT_EQ(e.parents(after->commit_id), std::vector<git::ObjectId>{}) << "a new history";
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(e.parents(after->commit_id).size(), 1u) << "the history goes on";
    }

    auto next = e.edit_and_snapshot("five\n");
    ASSERT_TRUE(next.has_value()) << next.error().debug();
    EXPECT_EQ(e.parents(next->commit_id), std::vector<git::ObjectId>{after->commit_id});
    EXPECT_EQ(fsck_problems(s, e.user_objects()), "");
    EXPECT_NE(old_head, e.head());
  }
}

// Another program moves the head to a commit in a pack this one cannot read: whether that commit
// exists cannot be told, so the snapshot fails, naming the pack's index and the reason, and the
// head stays. Once the pack can be read, the next snapshot builds on that commit.
TEST(SnapshotterTest, AHeadInAPackThatCannotBeReadFailsTheSnapshot) {
  RunningEngine e;
  const std::string pack_dir = e.engine->shadow.shadow_dir() + "/objects/pack";
  git::ObjectId theirs;
  {
    storage::ShadowObjects other(e.engine->shadow.shadow_dir() + "/objects");
    const git::ObjectId tree = other.write(git::ObjectKind::kTree, git::encode_tree({})).value();
    const git::Signature sig{.name = "t", .email = "t@example.com", .seconds = 1};
    const git::Commit commit{.tree = tree, .author = sig, .committer = sig, .message = "m\n"};
    theirs = other.write(git::ObjectKind::kCommit, git::encode_commit(commit)).value();
    ASSERT_TRUE(other.flush_to_pack().value().has_value());
  }
  testing::write_file(e.head_path(), theirs.hex() + "\n");
  {
    storage::testing_support::UnreadablePacks unreadable(pack_dir, EACCES);
    ::testing::internal::CaptureStderr();
    auto failed = e.edit_and_snapshot("one, two\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(failed.has_value()) << "built beside a head it could not check";
    for (const std::string& said : {failed.error().message(), err}) {
      EXPECT_NE(said.find(pack_dir + "/pack-"), std::string::npos) << said;
      EXPECT_NE(said.find("Permission denied"), std::string::npos) << said;
    }
    EXPECT_TRUE(err.starts_with(
        "vorlan: codebase u: reference refs/quokka/snapshots/head cannot be checked"))
        << err;
    EXPECT_EQ(e.head(), theirs.hex() + "\n");
    EXPECT_FALSE(fs::exists(e.engine->shadow.shadow_dir() + "/broken-refs"));
  }
  auto next = e.edit_and_snapshot("one, two, three\n");
  ASSERT_TRUE(next.has_value()) << next.error().debug();
  EXPECT_EQ(e.parents(next->commit_id), std::vector<git::ObjectId>{theirs});
  EXPECT_EQ(fsck_problems(*e.engine, e.user_objects()), "");
}

// A directory in the place of a lock file that a pass must create (a person, a backup or a sync
// client made it) fails every pass alike, and the answer says only that the snapshot failed: the
// first failure says on standard error which path to remove and what lies there, the rest of the
// burst says nothing more, and once a pass succeeds the same cause is said again. An empty
// directory where only this program makes the index's lock goes, and the passes succeed; git
// shares the head's lock name, so a directory there stays whatever it holds.
TEST(SnapshotterTest, ADirectoryInALockFilesPlaceIsSaidOncePerCause) {
  const struct {
    std::string_view name;
    std::string lock;
    bool with_entry;
    bool removed;
  } cases[] = {
      {"head lock, empty", "refs/quokka/snapshots/head.lock", false, false},
      {"head lock, an entry inside", "refs/quokka/snapshots/head.lock", true, false},
      {"index lock, an entry inside", "secondary-index.lock", true, false},
      {"index lock, empty", "secondary-index.lock", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningEngine e;
    const std::string lock = e.engine->shadow.shadow_dir() + "/" + c.lock;
    auto block = [&] { testing::make_dirs(c.with_entry ? lock + "/in-the-way" : lock); };
    const std::string line = "vorlan: codebase u: snapshots cannot be taken: unable to create " +
                             lock + ": a directory is in its place\n";
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first burst" : "after a success");
      block();
      ::testing::internal::CaptureStderr();
      for (int i = 0; i < 3; ++i) {
        auto pass = e.edit_and_snapshot("edit " + std::to_string(round * 3 + i) + "\n");
        EXPECT_EQ(pass.has_value(), c.removed) << (pass ? "" : pass.error().debug());
      }
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.removed ? "" : line);
      EXPECT_EQ(fs::exists(lock), !c.removed);
      fs::remove_all(lock);
      ::testing::internal::CaptureStderr();
      auto after = e.edit_and_snapshot("after round " + std::to_string(round) + "\n");
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
      ASSERT_TRUE(after.has_value()) << after.error().debug();
      EXPECT_EQ(e.head(), after->commit_id.hex() + "\n");
    }
  }
}

}  // namespace
}  // namespace vorlan::engine
