#include "src/storage/submodules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/bounded_run.h"
#include "tests/support/submodule_repos.h"
#include "tests/support/testing.h"

namespace vorlan::storage {
namespace {

using testing::git;
using testing::TempDir;
using testing::write_file;

std::string real(const std::string& path) {
  char buf[PATH_MAX];
  EXPECT_NE(::realpath(path.c_str(), buf), nullptr) << path;
  return buf;
}

std::vector<std::string> paths_of(const std::vector<SubmoduleInfo>& subs) {
  std::vector<std::string> out;
  for (const auto& s : subs) out.emplace_back(s.path.bytes());
  return out;
}

// The Git directory and common directory that git itself reports for the submodule `s` of `root`.
void expect_where_git_says(const std::string& root, const SubmoduleInfo& s) {
  const std::string dir = root + "/" + s.path.str();
  const std::string out = git(dir, {"rev-parse", "--absolute-git-dir", "--git-common-dir"}).out;
  const size_t nl = out.find('\n');
  const std::string git_dir = out.substr(0, nl);
  std::string common = out.substr(nl + 1, out.find('\n', nl + 1) - nl - 1);
  if (common.front() != '/') common = dir + "/" + common;
  EXPECT_EQ(s.index_path, real(git_dir) + "/index");
  EXPECT_EQ(s.objects_dir, real(common) + "/objects");
}

TEST(ParseGitmodulesTest, ReadsPathLinesOfSubmoduleSections) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"plain", "[submodule \"a\"]\n\tpath = a\n\turl = x\n", {"a"}},
      {"header in any case", "[Submodule \"a\"]\npath = a\n[SUBMODULE b]\npath=b\n", {"a", "b"}},
      {"bare word header", "[submodule]\npath = a\n", {}},
      {"tab after the word", "[submodule\t\"a\"]\npath = a\n", {}},
      {"before any header", "path = a\n[submodule \"b\"]\npath = b\n", {"b"}},
      {"other section", "[submodule \"a\"]\npath = a\n[core]\npath = c\n", {"a"}},
      {"key case matters", "[submodule \"a\"]\nPATH = a\nPath = b\n", {}},
      {"comments", "[submodule \"a\"]\n# path = a\n; path = b\n", {}},
      {"quotes removed", "[submodule \"a\"]\npath = \"q u\"\n", {"q u"}},
      {"one quote only", "[submodule \"a\"]\npath = \"\n", {"\""}},
      {"open quote kept", "[submodule \"a\"]\npath = \"open\n", {"\"open"}},
      {"empty quotes", "[submodule \"a\"]\npath = \"\"\npath =\n", {}},
      {"no unquoting beyond", "[submodule \"a\"]\npath = a\\b ; c # d\n", {"a\\b ; c # d"}},
      {"crlf and unicode spaces", "[submodule \"a\"]\r\n\xC2\xA0path =\xE3\x80\x80 a\r\n", {"a"}},
      {"several and twice",
       "[submodule \"a\"]\npath = a\npath = b\n[submodule \"c\"]\npath = a\n",
       {"a", "b", "a"}},
      {"no equals sign", "[submodule \"a\"]\npath a\n", {}},
      {"not UTF-8",
       "[submodule \"a\"]\npath = a" + std::string(40, '\x80') + "\n",
       {"a" + std::string(40, '\x80')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_gitmodules_paths(c.text), c.paths);
  }
}

// A clone made by git: nested submodules first, the unpopulated one left out, and the Git and
// common directories exactly where git itself says they are.
TEST(DiscoverSubmodulesTest, MatchesGitOnACloneWithNestedAndUnpopulatedSubmodules) {
  TempDir scratch;
  const std::string clone = testing::make_nested_submodule_clone(scratch);
  const auto subs = discover_submodules(clone);
  ASSERT_THAT(paths_of(subs), ::testing::ElementsAre("lib/deep/leaf", "lib", "ext"));
  for (const auto& s : subs) {
    SCOPED_TRACE(s.path.display());
    expect_where_git_says(clone, s);
    EXPECT_TRUE(s.index_path.starts_with(real(clone) + "/.git/modules/"));
  }
}

// A submodule checked out as a linked worktree of another repository: its index is in its own Git
// directory, its objects are in the common directory.
TEST(DiscoverSubmodulesTest, LinkedWorktreeTakesObjectsFromTheCommonDirectory) {
  TempDir tmp;
  const std::string root = tmp / "root";
  testing::make_repo_with_file(root, "top.txt", "top\n");
  testing::make_repo_with_file(tmp / "main", "f.txt", "f\n");
  git(tmp / "main", {"worktree", "add", "-q", root + "/wt"});
  write_file(root + "/.gitmodules", "[submodule \"wt\"]\n\tpath = wt\n");
  const auto subs = discover_submodules(root);
  ASSERT_THAT(paths_of(subs), ::testing::ElementsAre("wt"));
  expect_where_git_says(root, subs[0]);
  EXPECT_EQ(subs[0].objects_dir, real(tmp / "main/.git") + "/objects");
  EXPECT_NE(subs[0].index_path, real(tmp / "main/.git") + "/index");
}

// `.gitmodules` is the user's file: paths that climb out, are absolute, pass through a link, or
// lead to no repository of their own give nothing, and never the superproject's repository.
TEST(DiscoverSubmodulesTest, KeepsToValidPathsInsideTheirOwnDirectories) {
  TempDir tmp;
  const std::string root = tmp / "root";
  testing::make_dirs(root);
  git(root, {"init", "-q"});
  for (const char* repo : {"outside", "root/good", "root/ok12", "root/back\\slash", "root/a/b"}) {
    testing::make_dirs(tmp / repo);
    git(tmp / repo, {"init", "-q"});
  }
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "root/a").c_str(), (root + "/alink").c_str()), 0);
  testing::make_dirs(root + "/plain");
  write_file(root + "/broken/.git", "gitdir: ../nowhere\n");
  // A nested submodule is looked for in its parent's directory as that is named on disk.
  git(root + "/back\\slash", {"init", "-q", "inner"});
  write_file(root + "/back\\slash/.gitmodules", "[submodule \"i\"]\n\tpath = inner\n");
  const char* listed[] = {"../outside", tmp.path().c_str(), "link", "alink/b", "a/./b",
                          "plain",      "broken",           "ok12", "good/",   "back\\slash",
                          "good"};
  std::string text;
  for (const char* p : listed) text += std::string("[submodule \"x\"]\n\tpath = ") + p + "\n";
  write_file(root + "/.gitmodules", text);

  const auto subs = discover_submodules(root);
  EXPECT_THAT(paths_of(subs),
              ::testing::ElementsAre("back/slash/inner", "back/slash", "ok12", "good", "good"));
  EXPECT_EQ(subs.back().index_path, real(root + "/good/.git") + "/index");
  EXPECT_EQ(subs.back().objects_dir, real(root + "/good/.git") + "/objects");
}

// Each `.gitmodules` lists its submodule three ways. Every listing is an entry, but a submodule
// is searched for nested ones once: three levels give 3 + 3 + 3 entries, not 3 + 9 + 27.
TEST(DiscoverSubmodulesTest, SearchesASubmoduleListedTwiceOnce) {
  TempDir tmp;
  const std::string root = tmp / "root";
  testing::make_dirs(root);
  git(root, {"init", "-q"});
  std::string dir = root;
  for (const char* name : {"a", "b", "c"}) {
    write_file(dir + "/.gitmodules",
               fmt::format("[submodule \"{0}\"]\n\tpath = {0}\n\tpath = {0}/\n"
                           "\tpath = {0}//\n",
                           name));
    dir += std::string("/") + name;
    testing::make_dirs(dir);
    git(dir, {"init", "-q"});
  }
  EXPECT_THAT(
      paths_of(discover_submodules(root)),
      ::testing::ElementsAre("a/b/c", "a/b/c", "a/b/c", "a/b", "a/b", "a/b", "a", "a", "a"));
}

TEST(DiscoverSubmodulesTest, UnreadableOrIrregularGitmodulesGivesNothing) {
  TempDir tmp;
  git(tmp.path(), {"init", "-q", "sub"});
  EXPECT_TRUE(discover_submodules(tmp.path()).empty());  // no .gitmodules
  write_file(tmp / ".gitmodules", "[submodule \"s\"]\npath = sub\n\xFF\n");
  EXPECT_TRUE(discover_submodules(tmp.path()).empty());  // not UTF-8
  write_file(tmp / ".gitmodules", "[submodule \"s\"]\npath = sub\n");
  EXPECT_EQ(discover_submodules(tmp.path()).size(), 1u);
  // Not a regular file of the tree: a named pipe (which must not block) or a link to a file.
  write_file(tmp / "elsewhere", "[submodule \"s\"]\npath = sub\n");
  ASSERT_EQ(::unlink((tmp / ".gitmodules").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp / ".gitmodules").c_str(), 0644), 0);
  EXPECT_TRUE(discover_submodules(tmp.path()).empty());  // a named pipe
  ASSERT_EQ(::unlink((tmp / ".gitmodules").c_str()), 0);
  ASSERT_EQ(::symlink("elsewhere", (tmp / ".gitmodules").c_str()), 0);
  EXPECT_TRUE(discover_submodules(tmp.path()).empty());  // a link
}

// `.gitmodules` files planted to swell or block the scan: each is refused at once with a clear
// error, and a refused file hides only the submodules of its own tree.
TEST(DiscoverSubmodulesTest, PlantedGitmodulesEndAtOnce) {
  constexpr off_t kGiB = off_t{1} << 30;
  TempDir tmp;
  git(tmp.path(), {"init", "-q", "sub"});
  git(tmp / "sub", {"init", "-q", "inner"});
  const std::string listing = "[submodule \"s\"]\npath = sub\n";
  const std::string inner_listing = "[submodule \"i\"]\npath = inner\n";
  auto sparse = [](const std::string& path, const std::string& head, off_t size) {
    write_file(path, head);
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
  };
  const struct {
    const char* name;
    std::function<void()> plant;
    std::string read_error;  // of read_gitmodules on the tree's root
    std::vector<std::string> found;
  } cases[] = {
      {"1 GiB sparse file at the root",
       [&] { sparse(tmp / ".gitmodules", listing, kGiB); },
       ".gitmodules larger than 16 MiB",
       {}},
      {"one byte over the bound",
       [&] { sparse(tmp / ".gitmodules", listing, (16 << 20) + 1); },
       ".gitmodules larger than 16 MiB",
       {}},
      {"1 GiB sparse file in a submodule",
       [&] {
         write_file(tmp / ".gitmodules", listing);
         sparse(tmp / "sub/.gitmodules", inner_listing, kGiB);
       },
       "",
       {"sub"}},
      {"exactly the bound in a submodule",
       [&] {
         write_file(tmp / ".gitmodules", listing);
         sparse(tmp / "sub/.gitmodules", inner_listing, 16 << 20);
       },
       "",
       {"sub/inner", "sub"}},
      {"named pipe",
       [&] { ASSERT_EQ(::mkfifo((tmp / ".gitmodules").c_str(), 0644), 0); },
       "not a regular file",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((tmp / ".gitmodules").c_str());
    ::unlink((tmp / "sub/.gitmodules").c_str());
    c.plant();
    const testing::BoundedRun run = testing::run_bounded([&] {
      auto text = read_gitmodules(tmp.path());
      std::string out = text ? "" : text.error().message();
      for (const std::string& p : paths_of(discover_submodules(tmp.path()))) out += "\n" + p;
      return out;
    });
    ASSERT_TRUE(run.ended) << run.outcome;
    std::string expected = c.read_error;
    for (const std::string& p : c.found) expected += "\n" + p;
    EXPECT_EQ(run.outcome, expected);
    EXPECT_LT(run.peak_growth, uint64_t{64} << 20);
  }
}

// A submodule repository owned by another user is still listed, also when its work tree and its
// Git directory (under the superproject's) belong to different users.
TEST(DiscoverSubmodulesTest, ListsARepositoryOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  {
    TempDir tmp;
    git(tmp.path(), {"init", "-q", "sub"});
    write_file(tmp / ".gitmodules", "[submodule \"s\"]\npath = sub\n");
    ASSERT_EQ(testing::run({"chown", "-R", "12345:12345", tmp / "sub"}).status, 0);
    EXPECT_THAT(paths_of(discover_submodules(tmp.path())), ::testing::ElementsAre("sub"));
  }
  TempDir scratch;
  const std::string clone = testing::make_nested_submodule_clone(scratch);
  ASSERT_EQ(testing::run({"chown", "-R", "12345:12345", clone + "/ext"}).status, 0);
  ASSERT_EQ(testing::run({"chown", "-R", "23456:23456", clone + "/.git/modules/lib"}).status, 0);
  const auto subs = discover_submodules(clone);
  ASSERT_THAT(paths_of(subs), ::testing::ElementsAre("lib/deep/leaf", "lib", "ext"));
  EXPECT_EQ(subs[2].index_path, real(clone + "/.git/modules/ext") + "/index");
}

}  // namespace
}  // namespace vorlan::storage
