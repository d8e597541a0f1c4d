/*
 * Checks open_repository against git on real repositories built in a temporary directory. The
 * first test opens the usual layouts and compares the directories found with those git rev-parse
 * prints. The second builds directories that must be refused, checks the kind of each refusal, and
 * confirms with git that the ones reported as no repository are none. Ownership is tested with
 * real foreign files when running as root, and otherwise by passing a different expected owner.
 */
#include "src/git/repository.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace vorlan::git {
namespace {

using Kind = OpenRepositoryError::Kind;

// Asks git, run in `cwd`, for one of its directories. The absolute format matters because git may
// otherwise answer relative to `cwd`, which is not this process's directory.
std::string git_path(const std::string& cwd, std::string_view what) {
  std::string out =
      testing::git(cwd, {"rev-parse", "--path-format=absolute", std::string(what)}).out;
  // Drops the line feed that ends git's output, which must not be empty.
  out.pop_back();
  return out;
}

// Resolves symbolic links and ".." so that two spellings of one directory compare equal. The path
// must exist, or this throws.
std::string canonical(const std::string& p) { return std::filesystem::canonical(p).string(); }

// Git directory, common directory and work tree agree with `git rev-parse` for every layout.
TEST(RepositoryTest, FindsLayoutsAsGitDoes) {
  testing::TempDir tmp;
  std::string main = tmp / "main";
  testing::make_dirs(main);
  testing::git(main, {"init", "-q"});
  // git worktree add checks out a commit, so one has to exist first.
  testing::git(main, {"commit", "-q", "--allow-empty", "-m", "x"});
  testing::git(main, {"worktree", "add", "-q", tmp / "linked"});
  testing::git(tmp.path(), {"init", "-q", "--bare", tmp / "bare.git"});
  testing::make_dirs(tmp / "sub");
  // The path is relative to the directory of the ".git" file: from "sub" it leads to "main/.git".
  // The work tree is still "sub".
  testing::write_file(tmp / "sub/.git", "gitdir: ../main/.git\n");
  // A Git directory kept apart from its work tree, which its configuration names.
  testing::make_dirs(tmp / "apart-tree");
  testing::git(tmp.path(), {"init", "-q", tmp / "apart-tree"});
  std::filesystem::rename(tmp / "apart-tree/.git", tmp / "apart.git");
  // core.worktree is relative to the Git directory, so "../apart-tree" from "apart.git" is the
  // "apart-tree" beside it.
  testing::git(tmp.path(),
               {"--git-dir=" + (tmp / "apart.git"), "config", "core.worktree", "../apart-tree"});

  const struct {
    std::string_view what;
    std::string root;
    bool bare, linked;
    std::string work_tree;  // empty: the root
  } cases[] = {
      {"work tree", main, false, false, ""},
      {"linked worktree", tmp / "linked", false, true, ""},
      {"bare", tmp / "bare.git", true, false, ""},
      {"relative gitfile", tmp / "sub", false, false, ""},
      {"Git directory of a work tree", main + "/.git", false, false, main},
      {"Git directory with a trailing separator", main + "/.git/", false, false, main},
      {"Git directory naming its work tree", tmp / "apart.git", false, false, tmp / "apart-tree"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto loc = open_repository(c.root);
    ASSERT_TRUE(loc.has_value()) << loc.error().cause->message();
    EXPECT_EQ(canonical(loc->git_dir), git_path(c.root, "--git-dir"));
    EXPECT_EQ(loc->work_tree.has_value(), !c.bare);
    if (!c.bare) {
      EXPECT_EQ(canonical(*loc->work_tree), canonical(c.work_tree.empty() ? c.root : c.work_tree));
    }
    EXPECT_EQ(loc->common_dir.has_value(), c.linked);
    // For the linked worktree the objects are those of "main/.git", not of its own Git directory
    // under "main/.git/worktrees".
    EXPECT_EQ(canonical(loc->objects_dir()),
              canonical(git_path(c.root, "--git-common-dir") + "/objects"));
    // The index, unlike the objects, belongs to each worktree, so it is expected under the Git
    // directory even when there is a common one.
    EXPECT_EQ(loc->index_path(), loc->git_dir + "/index");
  }
}

// What is not a repository is told apart from a repository that cannot be used.
TEST(RepositoryTest, RefusesNonRepositoriesBrokenOnesAndForeignOwners) {
  testing::TempDir tmp;
  testing::make_dirs(tmp / "plain");
  testing::make_dirs(tmp / "repo");
  testing::git(tmp / "repo", {"init", "-q"});
  // Has no ".git" of its own; opening it would mean that a parent directory was searched.
  testing::make_dirs(tmp / "repo/subdir");
  testing::make_dirs(tmp / "garbage-file");
  testing::write_file(tmp / "garbage-file/.git", "not a gitfile\n");
  testing::make_dirs(tmp / "dangling");
  testing::write_file(tmp / "dangling/.git", "gitdir: ../nowhere\n");
  // Has "objects" and "refs", so that the missing HEAD is the sole reason for refusal.
  testing::make_dirs(tmp / "headless/.git/objects");
  testing::make_dirs(tmp / "headless/.git/refs");
  testing::make_dirs(tmp / "empty-dot-git/.git");
  testing::make_dirs(tmp / "empty-gitfile");
  testing::write_file(tmp / "empty-gitfile/.git", "");
  testing::make_dirs(tmp / "to-plain-dir");
  testing::write_file(tmp / "to-plain-dir/.git", "gitdir: ../plain\n");
  testing::make_dirs(tmp / "bad-head");
  testing::git(tmp / "bad-head", {"init", "-q"});
  testing::write_file(tmp / "bad-head/.git/HEAD", "junk\n");
  testing::make_dirs(tmp / "no-refs");
  testing::git(tmp / "no-refs", {"init", "-q"});
  std::filesystem::remove_all(tmp / "no-refs/.git/refs");
  testing::make_dirs(tmp / "fifo");
  // A blocking open of a fifo for reading waits for a writer, and none comes here, so the type has
  // to be checked without such an open.
  ASSERT_EQ(::mkfifo((tmp / "fifo/.git").c_str(), 0600), 0);
  // A Git directory whose "commondir" cannot be used: Git finds it, then fails to read it.
  testing::make_dirs(tmp / "commondir-empty");
  // This Git directory also lacks "objects" and "refs", yet kBroken is expected: the unusable
  // "commondir" has to be noticed before they are missed.
  testing::write_file(tmp / "commondir-empty/.git", "gitdir: ../gd-commondir-empty\n");
  testing::write_file(tmp / "gd-commondir-empty/HEAD", "ref: refs/heads/main\n");
  testing::write_file(tmp / "gd-commondir-empty/commondir", "");
  // Another user's repository: given away with chown when we run as root; otherwise the same
  // repository is judged against an owner other than us.
  const bool as_root = ::geteuid() == 0;
  // For example, user 1000 keeps the files and has them judged against owner 1001, since only root
  // can give files away.
  const uid_t other = as_root ? 12345 : ::geteuid() + 1;
  testing::make_dirs(tmp / "foreign");
  testing::git(tmp / "foreign", {"init", "-q"});
  if (as_root) {
    ASSERT_EQ(testing::run({"chown", "-R", "12345:12345", tmp / "foreign"}).status, 0);
  }

  const struct {
    std::string_view what;
    std::string root;
    Kind kind;
    uid_t owner;
  } cases[] = {
      {"plain directory", tmp / "plain", Kind::kNotARepository, ::geteuid()},
      {"subdirectory of a repository", tmp / "repo/subdir", Kind::kNotARepository, ::geteuid()},
      {"garbage .git file", tmp / "garbage-file", Kind::kNotARepository, ::geteuid()},
      {"gitfile to nowhere", tmp / "dangling", Kind::kNotARepository, ::geteuid()},
      {".git without HEAD", tmp / "headless", Kind::kNotARepository, ::geteuid()},
      {"empty .git directory", tmp / "empty-dot-git", Kind::kNotARepository, ::geteuid()},
      {"empty .git file", tmp / "empty-gitfile", Kind::kNotARepository, ::geteuid()},
      {"gitfile to a plain directory", tmp / "to-plain-dir", Kind::kNotARepository, ::geteuid()},
      {"HEAD of junk", tmp / "bad-head", Kind::kNotARepository, ::geteuid()},
      {".git without refs", tmp / "no-refs", Kind::kNotARepository, ::geteuid()},
      {".git is a fifo", tmp / "fifo", Kind::kNotARepository, ::geteuid()},
      {"empty commondir", tmp / "commondir-empty", Kind::kBroken, ::geteuid()},
      {"missing root", tmp / "missing", Kind::kNotARepository, ::geteuid()},
      {"owned by another user", tmp / "foreign", Kind::kForeignOwner,
       as_root ? ::geteuid() : other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto loc = open_repository(c.root, c.owner);
    // The error may be read only when there is no value, so the test has to stop here otherwise.
    ASSERT_FALSE(loc.has_value());
    EXPECT_EQ(loc.error().kind, c.kind) << loc.error().cause->message();
    // git cannot be started in a directory that does not exist, so the missing root is left out.
    if (c.kind == Kind::kNotARepository && std::filesystem::exists(c.root)) {
      // Git, kept from searching the parent directories, sees no repository there either.
      const std::string parent = std::filesystem::path(c.root).parent_path().string();
      // For "repo/subdir" the ceiling is "repo"; without it git would find "repo/.git" and
      // succeed.
      auto r = testing::git_may_fail(c.root, {"rev-parse", "--git-dir"}, {},
                                     {"GIT_CEILING_DIRECTORIES=" + parent});
      EXPECT_NE(r.status, 0);
      // The wording depends on the case: a ".git" file that does not parse gets the second
      // message.
      EXPECT_TRUE(r.err.find("not a git repository") != std::string::npos ||
                  r.err.find("invalid gitfile format") != std::string::npos)
          << r.err;
    }
  }
  // The same repository opens for its owner, and for anyone who asks for any owner.
  EXPECT_TRUE(open_repository(tmp / "foreign", as_root ? other : ::geteuid()).has_value());
  // As root this opens files that belong to 12345, although the effective user is 0.
  EXPECT_TRUE(open_repository(tmp / "foreign", kAnyOwner).has_value());
  // Without root the files belong to the user running git, who would not be refused.
  if (as_root) {
    // Git agrees that the given-away one is refused.
    auto r = testing::git_may_fail(tmp / "foreign", {"status"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("dubious ownership"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace vorlan::git
