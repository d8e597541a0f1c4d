/*
 * Checks how a repository's configuration is read when the repository is opened, using git itself
 * as the reference. The first test writes a configuration and the files around it into a freshly
 * initialised repository, opens that with open_repository and with a git process, and holds both
 * to one expected verdict. The second calls read_repository_config directly on a directory that
 * holds just configuration files and checks which value wins. The first test depends on both sides
 * seeing the same HOME, because "~/" includes are expanded from it.
 */
#include "src/git/repository_config.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "src/git/repository.h"
#include "tests/support/testing.h"

namespace vorlan::git {
namespace {

using testing::ScopedEnv;

// A repository whose configuration git cannot read is no repository git opens; one whose
// configuration it reads is. Each case: the ".git/config" text and other files (relative to the
// root; "~/" in the home directory git is given), our verdict, and git's, which must agree.
TEST(RepositoryConfigTest, RefusesWhatGitCannotRead) {
  // git runs with the isolated home; "~/" must name the same directory for us.
  const std::string home = testing::run({"sh", "-c", "printf %s \"$HOME\""}).out;
  // With an empty home the next write would go to "/bad-include".
  ASSERT_FALSE(home.empty());
  const ScopedEnv same_home("HOME", home);
  // The header is never closed, so reading this file fails. Were "~/" expanded to another
  // directory, the include would name a missing file, be skipped, and the repository would open.
  testing::write_file(home + "/bad-include", "[x\n");

  // Serves as a tripwire in the cases that open: if the file holding it were read at all, the open
  // would fail.
  const std::string bad = "[core\n";
  // Ends inside "[extensions]", so that a case can append keys of that section.
  const std::string format1 = "[core]\n\trepositoryformatversion = 1\n[extensions]\n";
  // Two refusals come from how includes resolve. An empty "path" in ".git/config" names ".git/"
  // itself, which opens but cannot be read as a file. A file including itself is read at depths 1
  // to 10, and the attempt at depth 11 exceeds the limit.
  const struct {
    std::string_view what;
    std::optional<std::string> config;  // absent: as `git init` wrote it
    std::map<std::string, std::string> files;
    bool opens;
  } cases[] = {
      {"as git init wrote it", std::nullopt, {}, true},
      {"empty", "", {}, true},
      {"no final line feed", "[core]\n\tbare = false", {}, true},
      {"a key before any section", "garbage\n", {}, true},
      {"every header form", "[a]\n[a \"s\\\"ub\"]\n[a.B]\n\tk = v\n[ \"x\"]\n", {}, true},
      {"quotes, escapes, continuations",
       "[a]\n\tk = \"x\\ty ;#\" \\\n  z\\\\\n\tj\n\tl =\n",
       {},
       true},
      {"comments", "# c\n; c\n[a] ; c\n\tk = v # c\n", {}, true},
      {"include of a file that is not there", "[include]\n\tpath = missing\n", {}, true},
      {"include of a readable file", "[include]\n\tpath = good\n", {{".git/good", "[a]\n"}}, true},
      {"a subsection named include", "[include \"x\"]\n\tpath = bad\n", {{".git/bad", bad}}, true},
      {"includeIf whose condition fails",
       "[includeIf \"gitdir:/nowhere/\"]\n\tpath = bad\n",
       {{".git/bad", bad}},
       true},
      {"config.worktree of a format-0 repository",
       "[extensions]\n\tworktreeConfig = true\n",
       {{".git/config.worktree", bad}},
       true},
      {"unclosed header", bad, {}, false},
      {"header at the end", "[a]\n\tk = 1\n[b", {}, false},
      {"text after the subsection", "[a \"b\"x]\n", {}, false},
      {"underscore in a section name", "[a_b]\n", {}, false},
      {"key starting with a digit", "[a]\n\t1k = 1\n", {}, false},
      {"dot in a key", "[a]\n\tk.x = 1\n", {}, false},
      {"unterminated quote", "[a]\n\tk = \"open\n\tj = 1\n", {}, false},
      {"unknown escape", "[a]\n\tk = a\\qb\n", {}, false},
      {"NUL byte in a value", std::string("[a]\n\tk = a\0b\n", 12), {}, true},
      {"NUL byte where a key is due", std::string("[a]\n\0k = 1\n", 11), {}, false},
      {"include of an unreadable file", "[include]\n\tpath = bad\n", {{".git/bad", bad}}, false},
      {"include in another letter case", "[Include]\n\tPATH = bad\n", {{".git/bad", bad}}, false},
      {"nested include, relative to its file",
       "[include]\n\tpath = sub/inc\n",
       {{".git/sub/inc", "[include]\n\tpath = ../bad\n"}, {".git/bad", bad}},
       false},
      {"include from the home directory", "[include]\n\tpath = ~/bad-include\n", {}, false},
      {"include without a value", "[include]\n\tpath\n", {}, false},
      {"include of a directory", "[include]\n\tpath =\n", {}, false},
      {"include of itself", "[include]\n\tpath = config\n", {}, false},
      {"config.worktree of a format-1 repository",
       format1 + "\tworktreeConfig = true\n",
       {{".git/config.worktree", bad}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir tmp;
    const std::string root = tmp / "repo";
    testing::make_dirs(root);
    testing::git(root, {"init", "-q"});
    // Replaces the whole file, including the format version that git init wrote; a case that
    // leaves the version out is read as format 0.
    if (c.config) testing::write_file(root + "/.git/config", *c.config);
    for (const auto& [path, body] : c.files) testing::write_file(root + "/" + path, body);

    auto ours = open_repository(root);
    // The ceiling keeps git from going up past the root and answering for some repository above
    // it.
    const auto git = testing::git_may_fail(root, {"rev-parse", "--git-dir"}, {},
                                           {"GIT_CEILING_DIRECTORIES=" + tmp.path()});
    // Both sides are compared with the table, not with each other, so a failure shows which one
    // departs from it.
    EXPECT_EQ(git.status == 0, c.opens) << git.err;
    EXPECT_EQ(ours.has_value(), c.opens);
    // git init left a complete Git directory, so a refusal must blame the configuration and not
    // report that no repository is there.
    if (!ours) {
      EXPECT_EQ(ours.error().kind, OpenRepositoryError::Kind::kBroken)
          << ours.error().cause->message();
    }
  }
}

// What the configuration says about the work tree counts wherever git reads it: an include, and
// the last word of several.
TEST(RepositoryConfigTest, SettingsComeFromEveryFileInOrder) {
  testing::TempDir tmp;
  // The include stands after "bare = true", so the "bare = false" in "more" is read later and
  // wins.
  testing::write_file(tmp / "gd/config", "[core]\n\tbare = true\n[include]\n\tpath = more\n");
  testing::write_file(tmp / "gd/more", "[core]\n\tbare = false\n\tworktree = ../wt\n");
  auto read = read_repository_config(tmp / "gd", std::nullopt);
  ASSERT_TRUE(read.has_value()) << read.error()->message();
  EXPECT_FALSE(read->bare);
  // The value is kept as written, not resolved against "gd".
  EXPECT_EQ(read->worktree, "../wt");

  // Now the include comes first, so the including file has the last word on both settings.
  testing::write_file(tmp / "gd/config",
                      "[include]\n\tpath = more\n[core]\n\tbare = yes\n\tworktree = x\n");
  read = read_repository_config(tmp / "gd", std::nullopt);
  ASSERT_TRUE(read.has_value()) << read.error()->message();
  EXPECT_TRUE(read->bare);
  EXPECT_EQ(read->worktree, "x");
}

}  // namespace
}  // namespace vorlan::git
