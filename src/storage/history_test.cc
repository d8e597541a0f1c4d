/*
 * Checks both walks against lookups that also record how they are called, so a case fails on
 * wasted work as well as on a wrong answer. The ancestor test invents a line of commits by
 * arithmetic on ids and counts the lookups. The closure test builds a real repository with the git
 * command, takes the expected ids from git's own listing, and serves objects through `git
 * cat-file`. Its index must be complete before the tree is written, since every later id derives
 * from that root.
 */
#include "src/storage/history.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace vorlan::storage {
namespace {

// Stores n in bytes 16 to 19, lowest byte first, where index_of reads it back: 10,000 (0x2710)
// gives 0x10, then 0x27.
git::ObjectId nth_id(uint32_t n) {
  git::ObjectId id;
  id.data()[0] = 1;  // never the null id
  for (int i = 0; i < 4; ++i) id.data()[16 + i] = static_cast<uint8_t>(n >> (8 * i));
  return id;
}

uint32_t index_of(const git::ObjectId& id) {
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(id.data()[16 + i]) << (8 * i);
  return n;
}

// A line of `length` commits: commit 0 is the tip, commit k's first parent is commit k + 1, and
// the last one is a root.
TEST(IsAncestorTest, WalksAtMostTheStepBudget) {
  // The comparison comes before the budget check, so commit 10,000 is still matched after 10,000
  // lookups, while for 10,001 the walk stops at commit 10,000 without another lookup. Off the
  // line, the fifth lookup is the one that finds no parent.
  const struct {
    const char* name;
    uint32_t length;
    uint32_t ancestor;  // index on the line, or beyond its end (not on it)
    bool want;
    size_t want_lookups;
  } cases[] = {
      {"a commit is its own ancestor", 1, 0, true, 0},
      {"direct parent", 5, 1, true, 1},
      {"root of a short line", 5, 4, true, 4},
      {"not on the line: stops at the root", 5, 9, false, 5},
      {"10,000 steps away", 20'000, 10'000, true, 10'000},
      {"10,001 steps away", 20'000, 10'001, false, 10'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t lookups = 0;
    auto first_parent = [&](const git::ObjectId& id) -> std::optional<git::ObjectId> {
      ++lookups;
      uint32_t k = index_of(id);
      if (k + 1 >= c.length) return std::nullopt;
      return nth_id(k + 1);
    };
    EXPECT_EQ(is_ancestor(nth_id(c.ancestor), nth_id(0), first_parent), c.want);
    EXPECT_EQ(lookups, c.want_lookups);
  }
}

// Cutting at 40 characters drops the newline git prints after an id.
git::ObjectId hex_id(const std::string& hex) { return *git::ObjectId::from_hex(hex.substr(0, 40)); }

// A repository with files, an executable, a symbolic link, nested directories and a gitlink; the
// closure must be exactly what `git ls-tree -r -t` lists (gitlinks aside) plus the root.
TEST(CollectTreeClosureTest, MatchesGitLsTree) {
  testing::TempDir dir;
  const std::string repo = dir.path();
  testing::git(repo, {"init", "-q"});
  testing::write_file(dir / "a.txt", "a\n");
  testing::write_file(dir / "sub/b.txt", "b\n");
  testing::write_file(dir / "sub/deeper/c.txt", "c\n");
  testing::write_file(dir / "sub/same.txt", "a\n");  // the same blob twice
  testing::write_file(dir / "run.sh", "#!/bin/sh\n");
  // The executable bit is set in the index alone, so the file's mode on disk does not matter; the
  // later `add` leaves run.sh out.
  testing::git(repo, {"update-index", "--add", "--chmod=+x", "run.sh"});
  testing::git(repo, {"add", "a.txt", "sub"});
  // The blob's content is the link's target, the text "a.txt" without a newline, so its id differs
  // from that of the file a.txt. It must be written, because write-tree rejects an entry whose
  // blob is absent.
  const std::string link = testing::git(repo, {"hash-object", "-w", "--stdin"}, "a.txt").out;
  testing::git(repo,
               {"update-index", "--add", "--cacheinfo", "120000," + link.substr(0, 40) + ",link"});
  const std::string gitlink = "1111111111111111111111111111111111111111";
  // A gitlink may name a commit this repository lacks, so write-tree accepts the made-up id.
  testing::git(repo, {"update-index", "--add", "--cacheinfo", "160000," + gitlink + ",module"});
  const git::ObjectId root = hex_id(testing::git(repo, {"write-tree"}).out);
  const git::ObjectId blob_a = hex_id(testing::git(repo, {"rev-parse", root.hex() + ":a.txt"}).out);
  const git::ObjectId subtree = hex_id(testing::git(repo, {"rev-parse", root.hex() + ":sub"}).out);

  std::unordered_set<git::ObjectId> full = {root};
  std::unordered_set<git::ObjectId> trees = {root};
  std::istringstream listing(testing::git(repo, {"ls-tree", "-r", "-t", root.hex()}).out);
  // Splitting on whitespace works because no name here contains a space.
  for (std::string mode, type, hex, name; listing >> mode >> type >> hex >> name;) {
    if (type != "commit") full.insert(hex_id(hex));
    if (type == "tree") trees.insert(hex_id(hex));
  }
  // The trees are the root, sub and sub/deeper. Six blob entries give five ids, as a.txt and
  // sub/same.txt share one.
  ASSERT_EQ(trees.size(), 3u);
  ASSERT_EQ(full.size(), 8u);  // 3 trees, 5 distinct blobs; the gitlink is not ours

  // No type filter is needed here: the gitlink sits in the root, outside sub.
  std::unordered_set<git::ObjectId> sub_closure = {subtree};
  std::istringstream sub_listing(testing::git(repo, {"ls-tree", "-r", "-t", subtree.hex()}).out);
  for (std::string mode, type, hex, name; sub_listing >> mode >> type >> hex >> name;) {
    sub_closure.insert(hex_id(hex));
  }

  const git::ObjectId missing = hex_id("2222222222222222222222222222222222222222");
  const struct {
    const char* name;
    std::vector<git::ObjectId> roots;
    std::unordered_set<git::ObjectId> want;
  } cases[] = {
      {"no roots", {}, {}},
      {"a whole tree", {root}, full},
      {"a subtree", {subtree}, sub_closure},
      {"a blob root comes back alone", {blob_a}, {blob_a}},
      {"a missing root comes back alone", {missing}, {missing}},
      {"overlapping roots",
       {subtree, root, missing},
       [&] {
         auto s = full;
         s.insert(missing);
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A multiset keeps repeats, so a second load shows as a count of 2. With overlapping roots,
    // sub is reached through root first, and its own root entry must then be skipped.
    std::multiset<git::ObjectId> loaded;
    auto lookup = [&](const git::ObjectId& id) -> std::optional<LoadedObject> {
      loaded.insert(id);
      auto type = testing::git_may_fail(repo, {"cat-file", "-t", id.hex()});
      if (type.status != 0) return std::nullopt;
      const std::string kind = type.out.substr(0, type.out.size() - 1);
      auto body = testing::git(repo, {"cat-file", kind, id.hex()});
      return LoadedObject{*git::kind_from_name(kind), body.out};
    };
    EXPECT_EQ(collect_tree_closure(c.roots, lookup), c.want);
    for (const git::ObjectId& id : loaded) {
      EXPECT_EQ(loaded.count(id), 1u) << "loaded twice: " << id.hex();
      // A root's kind is unknown until it is loaded, so blob_a and the missing id may be looked
      // up; entries below a root must be trees.
      const bool is_root = std::find(c.roots.begin(), c.roots.end(), id) != c.roots.end();
      EXPECT_TRUE(is_root || trees.contains(id)) << "loaded a non-tree entry: " << id.hex();
    }
  }
}

}  // namespace
}  // namespace vorlan::storage
