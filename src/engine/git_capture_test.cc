#include "src/engine/git_capture.h"

#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <unordered_set>

#include <gtest/gtest.h>

#include "src/engine/fake_writer_test.h"
#include "src/engine/snapshotter.h"
#include "src/scan/change_detection.h"
#include "src/scan/ignore_defaults.h"
#include "src/storage/sanitized_config.h"
#include "tests/support/submodule_repos.h"
#include "tests/support/testing.h"

namespace vorlan::engine {
namespace {

namespace fs = std::filesystem;

struct TreeEntry {
  std::string mode, id;
};

// A codebase on a real repository, snapshotted by the engine's own writer, and the snapshot read
// back with real git from a copy of the shadow repository that lists the outside object
// directories as alternates.
struct CaptureFixture {
  testing::TempDir tmp;
  std::string root = tmp / "work";
  std::unique_ptr<Snapshotter> s;

  CaptureFixture() { testing::make_dirs(root); }

  void init_repo() {
    testing::git(root, {"init", "-q"});
    testing::write_file(root + "/a.txt", "a\n");
    testing::write_file(root + "/src/b.c", "int b;\n");
    git({"add", "-A"});
    git({"commit", "-q", "-m", "first"});
  }
  testing::RunResult git(std::vector<std::string> args, std::vector<std::string> env = {}) {
    return testing::git(root, args, {}, env);
  }

  void open() {
    s.reset();
    SnapshotterConfig config;
    config.base_dir = tmp / "base";
    config.codebase_uuid = "u";
    auto opened = Snapshotter::open(root, std::move(config), ignore::UserEnv{.home = tmp / "home"});
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    s = std::move(*opened);
    auto started = s->startup(SnapshotOptions::defaults());
    ASSERT_TRUE(started.has_value()) << started.error().debug();
  }
  void pass() {
    auto r = s->snapshot(SnapshotOptions::defaults());
    ASSERT_TRUE(r.has_value()) << r.error().debug();
  }

  // The shadow repository as git sees it, HEAD on the newest snapshot.
  std::string copy() {
    const std::string out = tmp / "copy.git";
    fs::remove_all(out);
    fs::copy(s->shadow.shadow_dir(), out, fs::copy_options::recursive);
    auto head = s->shadow.get_ref_target("refs/quokka/snapshots/head");
    EXPECT_TRUE(head.has_value() && head->has_value());
    testing::write_file(out + "/HEAD", (*head)->hex() + "\n");
    std::string alternates = s->blob_objects_dir + "\n";
    if (fs::is_directory(root + "/.git")) {
      for (const auto& e : fs::recursive_directory_iterator(root + "/.git")) {
        if (e.is_directory() && e.path().filename() == "objects")
          alternates += e.path().string() + "\n";
      }
    }
    testing::write_file(out + "/objects/info/alternates", alternates);
    return out;
  }
  std::map<std::string, TreeEntry> tree() {
    const std::string repo = copy();
    std::string listing = testing::git(repo, {"--git-dir=.", "ls-tree", "-r", "-z", "HEAD"}).out;
    std::map<std::string, TreeEntry> out;
    size_t start = 0;
    while (start < listing.size()) {
      size_t end = listing.find('\0', start);
      std::string line = listing.substr(start, end - start);
      start = end + 1;
      size_t tab = line.find('\t');
      out[line.substr(tab + 1)] = TreeEntry{line.substr(0, 6), line.substr(tab - 40, 40)};
    }
    return out;
  }
  std::set<std::string> git_paths() {
    std::set<std::string> out;
    for (const auto& [path, entry] : tree()) {
      if (path == ".git" || path.starts_with(".git/")) out.insert(path);
    }
    return out;
  }
};

bool has_prefix(const std::set<std::string>& paths, std::string_view prefix) {
  return std::any_of(paths.begin(), paths.end(),
                     [&](const std::string& p) { return p.starts_with(prefix); });
}

// A fresh clone with submodules: its HEAD, references, logs, packed-refs and configuration are in
// the snapshot; the configuration sanitised with mode 100644, every other file byte for byte;
// nothing of the object database, the index or the submodules' Git directories.
TEST(GitCaptureTest, CapturesAFreshCloneWithASanitisedConfig) {
  CaptureFixture f;
  fs::remove_all(f.root);
  fs::rename(testing::make_nested_submodule_clone(f.tmp), f.root);
  f.git({"config", "remote.origin.url", "https://user:secret@example.com/repo.git"});
  f.open();
  auto tree = f.tree();
  std::set<std::string> captured;
  for (const auto& [path, entry] : tree) {
    if (path.starts_with(".git/")) captured.insert(path);
  }
  for (const char* expected : {".git/HEAD", ".git/config", ".git/packed-refs", ".git/logs/HEAD",
                               ".git/refs/remotes/origin/HEAD"}) {
    EXPECT_TRUE(captured.contains(expected)) << expected;
  }
  EXPECT_TRUE(has_prefix(captured, ".git/refs/heads/"));
  EXPECT_TRUE(has_prefix(captured, ".git/logs/refs/heads/"));
  for (const char* absent :
       {".git/index", ".git/objects/", ".git/modules/", ".git/hooks/", ".git/description"}) {
    EXPECT_FALSE(has_prefix(captured, absent)) << absent;
  }
  for (const std::string& path : captured) {
    SCOPED_TRACE(path);
    const std::string raw = testing::read_file(f.root + "/" + path);
    if (path == ".git/config") {
      const std::string clean = storage::sanitize_config(raw);
      EXPECT_EQ(tree[path].id, testing::git_hash_object(clean).substr(0, 40));
      EXPECT_EQ(clean.find("secret"), std::string::npos);
      EXPECT_EQ(tree[path].mode, "100644");
    } else {
      EXPECT_EQ(tree[path].id, testing::git_hash_object(raw).substr(0, 40));
    }
  }
}

// A conflicted merge and a stopped interactive rebase are captured while they last; the first
// pass after each ends removes their files.
TEST(GitCaptureTest, MergeAndRebaseStateComesAndGoes) {
  CaptureFixture f;
  f.init_repo();
  f.git({"checkout", "-q", "-b", "other"});
  testing::write_file(f.root + "/a.txt", "other\n");
  f.git({"commit", "-q", "-am", "other"});
  f.git({"checkout", "-q", "-"});
  testing::write_file(f.root + "/a.txt", "main\n");
  f.git({"commit", "-q", "-am", "main"});
  f.open();
  EXPECT_FALSE(f.git_paths().contains(".git/MERGE_HEAD"));

  EXPECT_NE(testing::git_may_fail(f.root, {"merge", "-q", "other"}).status, 0);
  f.pass();
  std::set<std::string> during = f.git_paths();
  for (const char* p : {".git/MERGE_HEAD", ".git/MERGE_MSG", ".git/MERGE_MODE", ".git/ORIG_HEAD"}) {
    EXPECT_TRUE(during.contains(p)) << p;
  }
  f.git({"merge", "--abort"});
  f.pass();
  EXPECT_FALSE(f.git_paths().contains(".git/MERGE_HEAD"));

  f.git({"rebase", "-q", "-i", "HEAD~1"}, {"GIT_SEQUENCE_EDITOR=sed -i -e 1s/^pick/edit/"});
  f.pass();
  during = f.git_paths();
  EXPECT_TRUE(has_prefix(during, ".git/rebase-merge/")) << "stopped rebase";
  EXPECT_TRUE(during.contains(".git/rebase-merge/git-rebase-todo"));
  f.git({"rebase", "--abort"});
  f.pass();
  EXPECT_FALSE(has_prefix(f.git_paths(), ".git/rebase-merge"));
}

// What the root's ".git" turns into after a first capture decides what the next pass keeps: a
// gitfile (a linked worktree) is captured alone, a link or a reftable repository gives nothing,
// and a dangling "reftable" link does not count.
TEST(GitCaptureTest, GitfilesLinksAndReftableReplaceEarlierCaptures) {
  enum class Change { kGitfile, kLink, kReftableFile, kReftableDir, kReftableLink, kDanglingLink };
  const struct {
    std::string_view what;
    Change change;
    std::set<std::string> expected;  // empty: keep the paths of the first capture
  } cases[] = {
      {"linked worktree gitfile", Change::kGitfile, {".git"}},
      {".git is a link", Change::kLink, {"none"}},
      {"reftable file", Change::kReftableFile, {"none"}},
      {"reftable directory", Change::kReftableDir, {"none"}},
      {"reftable link to a directory", Change::kReftableLink, {"none"}},
      {"dangling reftable link", Change::kDanglingLink, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureFixture f;
    f.init_repo();
    f.open();
    const std::set<std::string> first = f.git_paths();
    ASSERT_TRUE(first.contains(".git/HEAD"));
    const std::string dot_git = f.root + "/.git";
    switch (c.change) {
      case Change::kGitfile:
        testing::make_dirs(f.tmp / "main");
        testing::git(f.tmp / "main", {"init", "-q"});
        testing::git(f.tmp / "main", {"commit", "-q", "--allow-empty", "-m", "x"});
        testing::git(f.tmp / "main", {"worktree", "add", "-q", f.tmp / "wt"});
        fs::remove_all(dot_git);
        fs::copy_file(f.tmp / "wt/.git", dot_git);
        break;
      case Change::kLink:
        fs::rename(dot_git, f.tmp / "moved.git");
        fs::create_directory_symlink(f.tmp / "moved.git", dot_git);
        break;
      case Change::kReftableFile:
        testing::write_file(dot_git + "/reftable", "");
        break;
      case Change::kReftableDir:
        testing::make_dirs(dot_git + "/reftable");
        break;
      case Change::kReftableLink:
        fs::create_directory_symlink(dot_git + "/refs", dot_git + "/reftable");
        break;
      case Change::kDanglingLink:
        fs::create_symlink(f.tmp / "nowhere", dot_git + "/reftable");
        break;
    }
    f.pass();
    std::set<std::string> expected = c.expected;
    if (expected.empty()) expected = first;
    if (expected == std::set<std::string>{"none"}) expected.clear();
    auto tree = f.tree();
    EXPECT_EQ(f.git_paths(), expected);
    if (c.change == Change::kGitfile) {
      EXPECT_EQ(tree[".git"].id,
                testing::git_hash_object(testing::read_file(dot_git)).substr(0, 40));
    }
    EXPECT_TRUE(tree.contains("a.txt")) << "the working files stay";
  }
}

// The snapshot namespace is never captured, while names that merely look like it are; index
// entries with a ".git" component anywhere else, in any letter case, leave the snapshot.
TEST(GitCaptureTest, KeepsOutTheSnapshotNamespaceAndStrayGitPaths) {
  CaptureFixture f;
  f.init_repo();
  const std::string head = f.git({"rev-parse", "HEAD"}).out;
  for (const char* ref : {"refs/quokka/snapshots/head", "refs/quokka-old/x", "refs/heads/quokka/x",
                          "logs/refs/quokka/snapshots/head"}) {
    testing::write_file(f.root + "/.git/" + ref, head);
  }
  // Entries an older snapshot might hold.
  const std::string index = f.tmp / "base/codebases/u/secondary-index";
  testing::make_dirs(f.tmp / "base/codebases/u");
  testing_support::write_index(index, {".GIT/x", "a.txt", "vendor/lib/.git/HEAD"});
  f.open();
  std::set<std::string> paths;
  for (const auto& [path, entry] : f.tree()) paths.insert(path);
  EXPECT_TRUE(paths.contains(".git/refs/quokka-old/x"));
  EXPECT_TRUE(paths.contains(".git/refs/heads/quokka/x"));
  EXPECT_FALSE(has_prefix(paths, ".git/refs/quokka/"));
  EXPECT_FALSE(paths.contains(".git/refs/quokka"));
  EXPECT_FALSE(has_prefix(paths, ".git/logs/refs/quokka/"));
  EXPECT_FALSE(paths.contains(".GIT/x"));
  EXPECT_FALSE(paths.contains("vendor/lib/.git/HEAD"));
  for (const git::IndexEntry& e : f.s->secondary_index.index().entries()) {
    std::string_view path =
        f.s->secondary_index.index().path_bytes().substr(e.path_start, e.path_len);
    EXPECT_NE(path, ".GIT/x");
    EXPECT_NE(path, "vendor/lib/.git/HEAD");
  }
}

// The predicate every active entry goes through: a ".git" component found wherever it lies
// against the eight-byte steps of the search (within, across and after them), in any letter case,
// and names that only contain or resemble it kept.
TEST(GitCaptureTest, StaleGitPathsAreTheGitComponentsNotCaptured) {
  const std::unordered_set<std::string_view> captured = {".git/HEAD", ".git/refs/heads/main"};
  const struct {
    std::string_view path;
    bool stale;
  } cases[] = {
      {".git/HEAD", false},
      {".git/refs/heads/main", false},
      {".git/index", true},
      {".git", true},
      {".GIT/x", true},
      {".Git/HEAD", true},
      {"vendor/lib/.git/HEAD", true},
      {"vendor/lib/.gIt", true},
      {"abcdefg/.git/x", true},  // the dot at byte 8: the first byte of the second step
      {"abcdef/.git/x", true},   // ".git" across the two steps
      {"abcdefghijklmnop/q/.git", true},
      {"a/b/c/d/e/f/g/h/i/j/k/l/.GIT/m", true},
      {".gitignore", false},
      {".github/workflows/ci.yml", false},
      {"src/.gitattributes", false},
      {"src/x.git", false},
      {"src/x.git/y", false},
      {"a.git/.gi", false},
      {"abcdefgh.git", false},
      {"dir/..git/x", false},
      {"dir/.gi t/x", false},
      {"\xc3.git/\x80.git", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stale_git_path(c.path, captured), c.stale) << c.path;
  }
  // Whatever follows the first ".git" component, a captured path keeps it.
  EXPECT_FALSE(stale_git_path(".git/a/.git/b", {".git/a/.git/b"}));
  EXPECT_TRUE(stale_git_path("x/.git/a/.git/b", {"x/.git/a/.git/b"}));
}

// What one pass plans for unchanged captured files, by mode: nothing in full and incremental
// passes unless racy; at start-up the configuration always, HEAD only when its blob is gone.
TEST(GitCaptureTest, UnchangedFilesArePlannedOnlyWhenTheyMustBe) {
  CaptureFixture f;
  f.init_repo();
  testing::run({"sh", "-c", "find .git -exec touch -h -d '2020-01-02 03:04:05' {} +"}, {}, f.root);
  testing::wait_for_the_next_second();  // the status-change times too lie before the pass
  f.open();
  Snapshotter& s = *f.s;
  auto plan_for = [&](SnapshotMode::Kind mode) {
    SnapshotWriter writer(s.shadow, s.secondary_index, s.blob_objects_dir, s.ignore_node, s.config,
                          std::chrono::steady_clock::now(), s.user_env);
    IngestionPlan plan;
    plan_git_dir_capture(writer, mode, plan);
    std::set<std::string> out;
    for (const auto& [path, action] : plan.actions()) {
      EXPECT_EQ(action.kind, IngestAction::Kind::kReuseOrRead) << path.str();
      out.insert(path.str());
    }
    return out;
  };
  using Kind = SnapshotMode::Kind;
  const std::set<std::string> none;
  EXPECT_EQ(plan_for(Kind::kIncremental), none);
  EXPECT_EQ(plan_for(Kind::kFull), none);
  EXPECT_EQ(plan_for(Kind::kStartup), (std::set<std::string>{".git/config"}));

  // HEAD's blob in no object store: read again at start-up only.
  git::IndexFile& index = s.secondary_index.mutable_index();
  auto [found, position] = scan::IndexSlice(s.secondary_index).find_index(".git/HEAD");
  ASSERT_TRUE(found);
  const git::ObjectId real = index.entries()[position].id;
  index.mutable_entries()[position].id = *git::ObjectId::from_hex(std::string(40, 'e'));
  EXPECT_EQ(plan_for(Kind::kIncremental), none);
  EXPECT_EQ(plan_for(Kind::kStartup), (std::set<std::string>{".git/HEAD", ".git/config"}));
  index.mutable_entries()[position].id = real;

  // Racy: an index file no newer than the files.
  const auto written = s.secondary_index.index_mtime_secs();
  s.secondary_index.set_index_mtime_secs(1577934245);  // 2020-01-02 03:04:05 UTC
  EXPECT_TRUE(plan_for(Kind::kIncremental).contains(".git/HEAD"));
  s.secondary_index.set_index_mtime_secs(written);

  // A changed file is planned in every mode.
  testing::write_file(f.root + "/.git/refs/heads/new", f.git({"rev-parse", "HEAD"}).out);
  EXPECT_EQ(plan_for(Kind::kIncremental), (std::set<std::string>{".git/refs/heads/new"}));
}

// Stray ".git" components are found wherever their bytes fall in the index's path bytes (across
// the sweep's steps and blocks), beside names that only resemble them, and nothing else is
// removed.
TEST(GitCaptureTest, EveryStrayGitPathInTheIndexIsPlannedForRemoval) {
  CaptureFixture f;
  f.init_repo();
  f.open();
  Snapshotter& s = *f.s;
  git::IndexFile& index = s.secondary_index.mutable_index();
  std::set<std::string> stray;
  for (size_t n = 0; n < 80; ++n) {
    const std::string dir(n + 1, 'p');
    const std::string git = n % 3 == 0 ? ".git" : n % 3 == 1 ? ".GIT" : ".gIt";
    for (const std::string& path : {dir + "/" + git + "/HEAD", dir + "/" + git}) {
      index.append(path, git::IndexEntry{.mode = git::IndexEntry::kModeFile});
      stray.insert(path);
    }
    for (const std::string& path : {dir + "/x.git", dir + "/" + git + "ignore", dir + "/q"}) {
      index.append(path, git::IndexEntry{.mode = git::IndexEntry::kModeFile});
    }
  }
  index.sort_entries();
  SnapshotWriter writer(s.shadow, s.secondary_index, s.blob_objects_dir, s.ignore_node, s.config,
                        std::chrono::steady_clock::now(), s.user_env);
  IngestionPlan plan;
  plan_git_dir_capture(writer, SnapshotMode::Kind::kIncremental, plan);
  std::set<std::string> removed;
  for (const auto& [path, action] : plan.actions()) {
    if (action.kind == IngestAction::Kind::kRemove) removed.insert(path.str());
  }
  EXPECT_EQ(removed, stray);
}

// An incremental pass of an engine whose passes vouch that no ".git" component lies below the
// top level looks up only the top-level ones, and plans the very removals a sweep of every entry
// plans; an index changed between passes, or a plan that adds a nested one, is swept in full.
TEST(GitCaptureTest, AVouchedIncrementalPassPlansWhatASweepOfEveryEntryPlans) {
  CaptureFixture f;
  f.init_repo();
  f.open();
  Snapshotter& s = *f.s;
  git::IndexFile& index = s.secondary_index.mutable_index();
  EXPECT_TRUE(s.git_paths.vouches_for(index)) << "after the start-up pass";
  f.pass();
  EXPECT_TRUE(s.git_paths.vouches_for(index)) << "after an incremental pass";

  auto removals = [&](GitPathSweep* sweep, std::vector<std::string> planned = {}) {
    SnapshotWriter writer(s.shadow, s.secondary_index, s.blob_objects_dir, s.ignore_node, s.config,
                          std::chrono::steady_clock::now(), s.user_env);
    IngestionPlan plan;
    for (const std::string& p : planned) {
      plan.insert(*RelPathBuf::try_from_bstr(p), IngestAction::read(1));
    }
    if (sweep) {
      plan_git_dir_capture(writer, SnapshotMode::Kind::kIncremental, plan, *sweep);
    } else {
      plan_git_dir_capture(writer, SnapshotMode::Kind::kIncremental, plan);
    }
    std::set<std::string> out;
    for (const auto& [path, action] : plan.actions()) {
      if (action.kind == IngestAction::Kind::kRemove) out.insert(path.str());
    }
    return out;
  };
  auto add = [&](std::vector<std::string> paths) {
    for (const std::string& p : paths) {
      index.append(p, git::IndexEntry{.mode = git::IndexEntry::kModeFile});
    }
    index.sort_entries();
  };

  // Top-level strays in every letter case beside top-level names that only begin alike, vouched
  // for as a pass would leave them.
  add({".GIT/x", ".Git", ".git/gone", ".gIT/a/.git/b", ".git-blame-ignore-revs", ".gitignore",
       ".github/x", ".gitx/y", "z"});
  s.git_paths.pass_leaves_nested_free = true;
  s.git_paths.pass_ended(true, index);
  const std::set<std::string> top{".GIT/x", ".Git", ".git/gone", ".gIT/a/.git/b"};
  EXPECT_EQ(removals(nullptr), top);
  EXPECT_EQ(removals(&s.git_paths), top);
  EXPECT_EQ(s.git_paths.pass_leaves_nested_free, true);

  // A nested stray added since: no longer vouched for, found by the full sweep.
  add({"vendor/lib/.git/HEAD"});
  std::set<std::string> all = top;
  all.insert("vendor/lib/.git/HEAD");
  EXPECT_FALSE(s.git_paths.vouches_for(index));
  EXPECT_EQ(removals(&s.git_paths), all);
  EXPECT_EQ(removals(nullptr), all);

  // A plan that adds a nested ".git" path leaves an index no pass may vouch for.
  removals(&s.git_paths, {"sub/.GIT/config"});
  EXPECT_EQ(s.git_paths.pass_leaves_nested_free, false);
  removals(&s.git_paths, {".git/a/.git/b", "sub/x.git"});
  EXPECT_EQ(s.git_paths.pass_leaves_nested_free, true);
}

// The shadow repository with its alternates passes git's strictest check (a top-level ".git" in a
// snapshot tree is there by design), and the tree without ".git" is the tree git writes.
TEST(GitCaptureTest, SnapshotPassesFsckAndMatchesGitsTree) {
  CaptureFixture f;
  f.init_repo();
  testing::write_file(f.root + "/.gitignore", "*.o\n");
  testing::write_file(f.root + "/src/b.o", "object\n");
  testing::write_file(f.root + "/new.txt", "untracked\n");
  f.open();
  const std::string copy = f.copy();
  auto fsck = testing::git_may_fail(
      copy, {"--git-dir=.", "-c", "fsck.hasDotgit=warn", "fsck", "--full", "--strict"});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;

  std::string top;
  for (const std::string& line : {testing::git(copy, {"--git-dir=.", "ls-tree", "HEAD"}).out}) {
    size_t start = 0;
    while (start < line.size()) {
      size_t end = line.find('\n', start);
      std::string entry = line.substr(start, end - start + 1);
      if (!entry.ends_with("\t.git\n")) top += entry;
      start = end + 1;
    }
  }
  const std::string without_git =
      testing::git(copy, {"--git-dir=.", "mktree"}, top).out.substr(0, 40);
  const std::string oracle = f.tmp / "oracle.git";
  testing::git(f.tmp.path(), {"init", "-q", "--bare", oracle});
  testing::write_file(oracle + "/info/exclude", std::string(scan::kDefaultIgnorePatterns));
  testing::git(f.root, {"--git-dir=" + oracle, "--work-tree=" + f.root, "add", "-A"});
  EXPECT_EQ(without_git,
            testing::git(f.root, {"--git-dir=" + oracle, "write-tree"}).out.substr(0, 40));
}

}  // namespace
}  // namespace vorlan::engine
