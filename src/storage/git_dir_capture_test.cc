/*
 * Builds small `.git` directories in temporary directories, some with real git commands and some
 * by hand, and checks which files the capture lists and with what status. Tests that look at whole
 * captures mostly go through a helper that splits the list into single files, whose order is
 * checked, and walked files, which are sorted before comparing. Entries are enumerated a second
 * time where their status matters, because that helper keeps only paths. The remaining checks call
 * the walk functions and the path conversion directly. No state is shared between tests, as each
 * makes its own temporary directories.
 */
#include "src/storage/git_dir_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace vorlan::storage {
namespace {

using testing::TempDir;
using Paths = std::vector<std::string>;

// These prefixes have to match the directories enumerate_git_dir walks. A walked directory missing
// here would have its files counted as single files, failing the order check or the list of
// singles. The trailing slash keeps ".git/logs/HEAD" out of the walked group.
constexpr std::string_view kWalked[] = {".git/refs/", ".git/logs/refs/", ".git/rebase-merge/",
                                        ".git/rebase-apply/", ".git/sequencer/"};

bool is_walked(std::string_view path) {
  return std::ranges::any_of(kWalked, [&](std::string_view dir) { return path.starts_with(dir); });
}

// A capture as the single files in their fixed order, then the walked files sorted (their order
// is not defined). Fails the test when a single file comes after a walked one.
struct Capture {
  Paths singles;
  Paths walked;
};

Capture capture(const std::string& root) {
  Capture c;
  for (const GitDirEntry& e : enumerate_git_dir(root)) {
    const std::string path(e.path.bytes());
    if (is_walked(path)) {
      c.walked.push_back(path);
    } else {
      // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
      // returns a value. The path is still recorded, so the caller's comparison shows it too.
      EXPECT_TRUE(c.walked.empty()) << path << " listed after the walks";
      c.singles.push_back(path);
    }
  }
  // Sorting is bytewise, so expected lists must be written with ".git/logs/refs/..." ahead of
  // ".git/refs/...".
  std::ranges::sort(c.walked);
  return c;
}

// Every regular file below `dir` of `root`, as find(1) lists it.
Paths find_files(const std::string& root, const std::string& dir) {
  // The relative `dir` makes find print paths that begin with it, such as
  // ".git/rebase-merge/onto", the form captured paths have. They come in find's own order, so
  // callers sort before comparing.
  auto found = testing::run({"find", dir, "-type", "f"}, {}, root);
  EXPECT_EQ(found.status, 0) << found.err;
  Paths paths;
  std::istringstream lines(found.out);
  for (std::string line; std::getline(lines, line);) paths.push_back(line);
  return paths;
}

// Calling this again with the same name and a new text makes another commit to that file, which is
// how the merge test gets its conflicting changes.
void commit_file(const std::string& repo, const std::string& name, const std::string& text) {
  testing::write_file(repo + "/" + name, text);
  testing::git(repo, {"add", name});
  testing::git(repo, {"commit", "-q", "-m", name + " " + text});
}

// A fresh clone gives HEAD, its log, the packed references, the exclude file, the config and
// every reference and reference log, each with the status of the file itself.
TEST(GitDirCaptureTest, FreshClone) {
  TempDir dir;
  testing::git(dir.path(), {"init", "-q", "-b", "main", "src"});
  commit_file(dir / "src", "f", "1");
  testing::git(dir / "src", {"tag", "v1"});
  testing::git(dir.path(), {"clone", "-q", "src", "clone"});
  const std::string root = dir / "clone";

  const Capture c = capture(root);
  EXPECT_EQ(c.singles, (Paths{".git/HEAD", ".git/logs/HEAD", ".git/packed-refs",
                              ".git/info/exclude", ".git/config"}));
  // The tag and origin/main have no files of their own here: clone writes them into packed-refs.
  // What stays loose is the checked-out branch and the symbolic origin/HEAD.
  EXPECT_EQ(c.walked, (Paths{".git/logs/refs/heads/main", ".git/logs/refs/remotes/origin/HEAD",
                             ".git/refs/heads/main", ".git/refs/remotes/origin/HEAD"}));

  for (const GitDirEntry& e : enumerate_git_dir(root)) {
    SCOPED_TRACE(e.path.display());
    struct stat st;
    ASSERT_EQ(lstat((root + "/" + e.path.str()).c_str(), &st), 0);
    EXPECT_EQ(e.metadata.st_ino, st.st_ino);
    EXPECT_EQ(e.metadata.st_size, st.st_size);
    EXPECT_TRUE(e.stat == StatData::from_stat(st));
    // Guards the comparison above: an all-zero stat would mean the times had been taken for ones
    // before 1970.
    EXPECT_NE(e.stat.mtime_secs, 0u);
  }
}

// References that git itself writes under refs/quokka, with their logs, stay out; a neighbour
// whose name only starts with "quokka" is kept.
TEST(GitDirCaptureTest, LeavesOutTheSnapshotNamespaceGitWrote) {
  TempDir dir;
  const std::string repo = dir / "repo";
  testing::git(dir.path(), {"init", "-q", "-b", "main", "repo"});
  commit_file(repo, "f", "1");
  for (const char* ref : {"refs/quokka/snapshots/head", "refs/quokka/snapshots/last-registered",
                          "refs/quokkaextra/x", "refs/heads/quokka"}) {
    // By default git starts logs only for some namespaces, such as refs/heads. The option forces
    // one for the others, so that the filter on logs/refs has something to leave out.
    testing::git(repo, {"update-ref", "--create-reflog", ref, "HEAD"});
  }

  const Capture c = capture(repo);
  // The filter sees paths relative to the walked directory. For refs/heads/quokka that is
  // "heads/quokka", which is kept, and "quokkaextra/x" neither equals "quokka" nor starts with
  // "quokka/".
  EXPECT_EQ(c.walked, (Paths{".git/logs/refs/heads/main", ".git/logs/refs/heads/quokka",
                             ".git/logs/refs/quokkaextra/x", ".git/refs/heads/main",
                             ".git/refs/heads/quokka", ".git/refs/quokkaextra/x"}));
}

// An operation in progress shows in the capture: a conflicted merge with its MERGE_* files, a
// stopped interactive rebase with everything under rebase-merge.
TEST(GitDirCaptureTest, OperationsInProgress) {
  TempDir dir;
  const std::string merge = dir / "merge";
  testing::git(dir.path(), {"init", "-q", "-b", "main", "merge"});
  commit_file(merge, "f", "a");
  testing::git(merge, {"checkout", "-q", "-b", "other"});
  commit_file(merge, "f", "b");
  testing::git(merge, {"checkout", "-q", "main"});
  commit_file(merge, "f", "c");
  // Both branches changed the same line of `f`, from "a" to "b" and to "c", so the merge must stop
  // with a nonzero status. Had it succeeded, no MERGE_* files would be left to capture.
  EXPECT_NE(testing::git_may_fail(merge, {"merge", "other"}).status, 0);

  Capture c = capture(merge);
  EXPECT_EQ(c.singles,
            (Paths{".git/HEAD", ".git/logs/HEAD", ".git/MERGE_HEAD", ".git/MERGE_MODE",
                   ".git/MERGE_MSG", ".git/ORIG_HEAD", ".git/info/exclude", ".git/config"}));
  EXPECT_EQ(c.walked, (Paths{".git/logs/refs/heads/main", ".git/logs/refs/heads/other",
                             ".git/refs/heads/main", ".git/refs/heads/other"}));

  const std::string rebase = dir / "rebase";
  testing::git(dir.path(), {"init", "-q", "-b", "main", "rebase"});
  for (const char* name : {"f1", "f2", "f3"}) commit_file(rebase, name, name);
  testing::git(rebase, {"rebase", "-q", "-i", "HEAD~2"}, {},
               {"GIT_SEQUENCE_EDITOR=sed -i 1s/^pick/edit/"});
  testing::write_file(rebase + "/.git/rebase-merge/deeper/still/file", "x");

  c = capture(rebase);
  EXPECT_EQ(c.singles, (Paths{".git/HEAD", ".git/logs/HEAD", ".git/ORIG_HEAD", ".git/info/exclude",
                              ".git/config"}));
  // The files git keeps in rebase-merge are its own affair, so the expected set is read from disk
  // instead of being spelled out.
  Paths expected = find_files(rebase, ".git/rebase-merge");
  expected.insert(expected.end(), {".git/logs/refs/heads/main", ".git/refs/heads/main"});
  std::ranges::sort(expected);
  EXPECT_EQ(c.walked, expected);
  // Names a few files outright, so that the test cannot pass merely because find and the capture
  // both returned too little.
  for (const char* name : {"git-rebase-todo", "head-name", "onto", "done", "deeper/still/file"}) {
    EXPECT_TRUE(std::ranges::count(c.walked, ".git/rebase-merge/" + std::string(name))) << name;
  }
}

// The snapshot namespace stays out, links are neither followed nor listed, names that are not
// UTF-8 are left out, and a file dated before 1970 carries no stat data.
TEST(GitDirCaptureTest, WalksOnlyWhatBelongsInASnapshot) {
  TempDir dir;
  TempDir outside;
  const std::string git = dir / ".git";
  // "logs/refs/quokka" is a file, which exercises the filter's exact match rather than its prefix
  // match. "refs/bad\xFE/inner" has a valid last name below an invalid directory, and is lost with
  // that directory. "rebase-merge/quokka/x" must survive, because the namespace filter applies
  // only to refs and logs/refs.
  for (const char* name :
       {"shallow", "REVERT_HEAD", "packed-refs", "config", "config.worktree",
        "refs/quokka/snapshots/head", "refs/quokka/snapshots/last-registered", "logs/refs/quokka",
        "refs/quokkaextra/x", "refs/heads/quokka", "refs/heads/a\\b", "refs/tags/deep/er/v1",
        "refs/heads/bad\xFF", "refs/bad\xFE/inner", "logs/refs/heads/quokka",
        "rebase-merge/quokka/x", "rebase-apply/0001", "sequencer/todo"}) {
    testing::write_file(git + "/" + name, "x");
  }
  testing::write_file(outside / "target/file", "x");
  // A directory bearing the name of a single file: it exists, but is not a regular file and so
  // must not be listed.
  testing::make_dirs(git + "/CHERRY_PICK_HEAD");
  ASSERT_EQ(symlink("refs/heads/main", (git + "/HEAD").c_str()), 0);
  // Seen from refs/heads the target is .git/packed-refs, a regular file that exists. The link is
  // therefore left out for being a link, not for dangling.
  ASSERT_EQ(symlink("../../packed-refs", (git + "/refs/heads/link").c_str()), 0);
  ASSERT_EQ(symlink((outside / "target").c_str(), (git + "/refs/linkdir").c_str()), 0);
  ASSERT_EQ(mkfifo((git + "/refs/heads/fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((git + "/MERGE_HEAD").c_str(), 0600), 0);
  // Access and modification time, both one day before the epoch. The change time cannot be set
  // this way and stays current, so the modification time alone must be enough to drop the stat
  // data.
  const timespec before_1970[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (git + "/refs/heads/quokka").c_str(), before_1970, 0), 0);

  const Capture c = capture(dir.path());
  EXPECT_EQ(c.singles, (Paths{".git/shallow", ".git/REVERT_HEAD", ".git/packed-refs", ".git/config",
                              ".git/config.worktree"}));
  EXPECT_EQ(c.walked,
            (Paths{".git/logs/refs/heads/quokka", ".git/rebase-apply/0001",
                   ".git/rebase-merge/quokka/x", ".git/refs/heads/a\\b", ".git/refs/heads/quokka",
                   ".git/refs/quokkaextra/x", ".git/refs/tags/deep/er/v1", ".git/sequencer/todo"}));

  for (const GitDirEntry& e : enumerate_git_dir(dir.path())) {
    SCOPED_TRACE(e.path.display());
    if (e.path.str() == ".git/refs/heads/quokka") {
      EXPECT_TRUE(e.stat == StatData{});
    } else {
      EXPECT_NE(e.stat.mtime_secs, 0u);
    }
  }
}

// A directory inside `.git` that is a link leads out of the Git directory: nothing is taken
// through it, neither a single file (logs/HEAD, info/exclude) nor a walked directory, at the top
// of a walk or below it.
TEST(GitDirCaptureTest, TakesNothingThroughALinkedDirectory) {
  TempDir dir;
  TempDir outside;
  const std::string git = dir / ".git";
  for (const char* name : {"HEAD", "config", "refs/heads/main"}) {
    testing::write_file(git + "/" + name, "x");
  }
  for (const char* name :
       {"logs/HEAD", "logs/refs/heads/main", "info/exclude", "sequencer/todo", "deep/file"}) {
    testing::write_file(outside / name, "x");
  }
  // The targets hold files with the names the capture looks for, so following any of these links
  // would add entries to the result.
  for (const char* name : {"logs", "info", "sequencer"}) {
    ASSERT_EQ(symlink((outside / name).c_str(), (git + "/" + name).c_str()), 0);
  }
  ASSERT_EQ(symlink((outside / "deep").c_str(), (git + "/refs/heads/deep").c_str()), 0);

  const Capture c = capture(dir.path());
  EXPECT_EQ(c.singles, (Paths{".git/HEAD", ".git/config"}));
  EXPECT_EQ(c.walked, (Paths{".git/refs/heads/main"}));

  std::vector<GitDirEntry> walked;
  // Three walks append to one vector, and each must add nothing: the Git directory does not exist,
  // "logs" on the way to the walked directory is a link, and finally the Git directory itself is
  // reached by a link. The last would find refs/heads/main if it were followed.
  walk_inflight_dir(walked, outside / "none", "logs");
  walk_inflight_dir(walked, git, "logs/refs");
  ASSERT_EQ(symlink(git.c_str(), (dir / "linked-git").c_str()), 0);
  walk_dir_with_exclusion(walked, dir / "linked-git", "refs", is_quokka_subpath);
  EXPECT_TRUE(walked.empty());
}

// What `.git` is decides whether anything is captured: a file stands alone, and a link, a
// missing entry or the reftable format give nothing.
TEST(GitDirCaptureTest, GitDirKinds) {
  // Writes just two files, both in the list of single files, so a case expects either both of them
  // or none from this directory.
  const auto plain_git_dir = [](const std::string& root) {
    testing::write_file(root + "/.git/HEAD", "ref: refs/heads/main\n");
    testing::write_file(root + "/.git/config", "[core]\n");
  };
  const struct {
    std::string_view name;
    std::function<void(const std::string& root)> setup;
    Paths expected;
  } cases[] = {
      {"no .git", [](const std::string&) {}, {}},
      {".git is a file",
       [&](const std::string& root) {
         testing::write_file(root + "/.git", "gitdir: /elsewhere/.git/worktrees/w\n");
         plain_git_dir(root + "/elsewhere");
       },
       {".git"}},
      {".git links to a directory",
       [&](const std::string& root) {
         plain_git_dir(root + "/real");
         ASSERT_EQ(symlink("real/.git", (root + "/.git").c_str()), 0);
       },
       {}},
      {".git is a pipe",
       [](const std::string& root) { mkfifo((root + "/.git").c_str(), 0600); },
       {}},
      {"reftable directory",
       [&](const std::string& root) {
         plain_git_dir(root);
         testing::make_dirs(root + "/.git/reftable");
       },
       {}},
      {"reftable file",
       [&](const std::string& root) {
         plain_git_dir(root);
         testing::write_file(root + "/.git/reftable", "");
       },
       {}},
      {"reftable link to an existing target",
       [&](const std::string& root) {
         plain_git_dir(root);
         // The check for reftable follows links, so this one counts as present because HEAD
         // exists. In the next case the target is missing, the lookup fails and the capture goes
         // ahead as usual.
         ASSERT_EQ(symlink("HEAD", (root + "/.git/reftable").c_str()), 0);
       },
       {}},
      {"reftable link to nothing",
       [&](const std::string& root) {
         plain_git_dir(root);
         ASSERT_EQ(symlink("missing", (root + "/.git/reftable").c_str()), 0);
       },
       {".git/HEAD", ".git/config"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.setup(dir.path());
    Paths got;
    // Compared without sorting: only single files occur in these cases, and their order is fixed,
    // HEAD before config.
    for (const GitDirEntry& e : enumerate_git_dir(dir.path())) got.emplace_back(e.path.bytes());
    EXPECT_EQ(got, c.expected);
  }
  EXPECT_TRUE(enumerate_git_dir("/nonexistent/vorlan/root").empty());
}

// A backslash is an ordinary character in a path, while empty input, a trailing or doubled slash,
// "." and ".." components and a NUL byte are refused. The NUL case passes its length of 3
// explicitly, since a view made from the bare literal would end after "a".
TEST(GitDirCaptureTest, SnapshotPaths) {
  const struct {
    std::string_view in;
    std::optional<std::string_view> out;
  } cases[] = {
      {"refs/heads/main", ".git/refs/heads/main"},
      {"refs/heads/a\\b", ".git/refs/heads/a\\b"},
      {"", std::nullopt},
      {"refs/", std::nullopt},
      {"refs//x", std::nullopt},
      {"../x", std::nullopt},
      {"refs/./x", std::nullopt},
      {std::string_view("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = snapshot_rel(c.in);
    // Fatal on a mismatch, so that `c.out` is only dereferenced below when it holds a value.
    ASSERT_EQ(got.has_value(), c.out.has_value());
    if (got) {
      EXPECT_EQ(got->bytes(), *c.out);
    }
  }
}

}  // namespace
}  // namespace vorlan::storage
