/*
 * Checks the proxy against repositories that git itself builds, so that expected ids and trees
 * come from git and not from the code under test. The ancestry and commit-tree tests share one
 * long history, built once for the suite and only read afterwards. The upload test makes its own
 * small repository and follows a snapshot from its commit to its tree, the tree's closure and
 * finally a pack, which git then indexes and lists.
 */
#include "src/storage/shadow_repo_proxy.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/git/commit.h"
#include "src/storage/pack_writer.h"
#include "tests/support/git_packs.h"
#include "tests/support/testing.h"

namespace vorlan::storage {
namespace {

using git::ObjectId;

// Cutting to 40 characters drops the newline that git prints after an id. The result is
// dereferenced unchecked, so the input must start with 40 hex digits.
ObjectId id_of(const std::string& hex) { return *ObjectId::from_hex(hex.substr(0, 40)); }

// A shadow repository with a merge made by git (first parent `child`, second parent `side`), and
// a first-parent line of 10,002 commits above the merge, written straight into a pack.
class ShadowRepoProxyTest : public ::testing::Test {
 protected:
  // Runs once for the suite, since a history of this length is costly to build for each test. The
  // few commits around the merge come from git commands; the long line goes through one pack
  // writer, which avoids starting a process per commit.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    const std::string shadow = shadow_dir();
    testing::git(dir_->path(), {"init", "-q", "--bare", "shadow.git"});
    // Empty input to mktree gives the empty tree, which every commit of the fixture then uses.
    const std::string tree = testing::git(shadow, {"mktree"}, "").out.substr(0, 40);
    auto commit = [&](const std::string& message, std::vector<std::string> parents) {
      std::vector<std::string> args = {"commit-tree", tree, "-m", message};
      for (const std::string& p : parents) args.insert(args.end(), {"-p", p});
      return id_of(testing::git(shadow, args).out);
    };
    const ObjectId root = commit("root", {});
    child_ = commit("child", {root.hex()});
    side_ = commit("side", {root.hex()});
    merge_ = commit("merge", {child_.hex(), side_.hex()});

    PackWriter writer(shadow + "/objects/pack", std::nullopt);
    const git::Signature who{.name = "t", .email = "t@example.com", .seconds = 1'700'000'000};
    // Built from the merge upwards because a commit's id depends on its parent's id: each new
    // commit names the last element as its parent. The merge plus 10,001 new commits make 10,002.
    std::vector<ObjectId> upward = {merge_};
    for (int i = 0; i < 10'001; ++i) {
      upward.push_back(*writer.write_object_from_slice(
          git::ObjectKind::kCommit, git::encode_commit({.tree = id_of(tree),
                                                        .parents = {upward.back()},
                                                        .author = who,
                                                        .committer = who,
                                                        .message = std::to_string(i) + "\n"})));
    }
    // The pack has to be finished before a test opens the repository, as the commits of the line
    // exist nowhere else.
    ASSERT_TRUE(std::move(writer).finish().has_value());
    // Reversed so that an index is a distance: line_[n] lies n first-parent steps below the tip
    // line_[0], and line_[10'001] is the merge.
    line_.assign(upward.rbegin(), upward.rend());
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string shadow_dir() { return *dir_ / "shadow.git"; }

  static testing::TempDir* dir_;
  static std::vector<ObjectId> line_;  // tip first, the merge last
  static ObjectId child_, side_, merge_;
};
testing::TempDir* ShadowRepoProxyTest::dir_ = nullptr;
std::vector<ObjectId> ShadowRepoProxyTest::line_;
ObjectId ShadowRepoProxyTest::child_, ShadowRepoProxyTest::side_, ShadowRepoProxyTest::merge_;

TEST_F(ShadowRepoProxyTest, AncestryFollowsFirstParentsWithinTheBudget) {
  // Guards the indexes used below, the highest of which is 10,001.
  ASSERT_EQ(line_.size(), 10'002u);
  ShadowRepo repo(shadow_dir(), "/work", std::nullopt);
  ShadowRepoProxy proxy(repo);
  const ObjectId missing = id_of(std::string(40, '7'));
  // The two distance cases sit on either side of the limit: from line_[0], index 10,000 is the
  // last commit still found, and index 10,001 is one step too far although it is a true ancestor.
  // side_ is a parent of merge_ as well, but only the second one, so the walk through child_ to
  // the root never meets it.
  const struct {
    const char* name;
    ObjectId ancestor, descendant;
    bool want;
  } cases[] = {
      {"a commit is its own ancestor", line_[0], line_[0], true},
      {"10,000 steps away", line_[10'000], line_[0], true},
      {"10,001 steps away", line_[10'001], line_[0], false},
      {"the first parent of a merge", child_, merge_, true},
      {"a second parent only", side_, merge_, false},
      {"a descendant is no ancestor", line_[0], line_[1], false},
      {"a missing descendant", line_[1], missing, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proxy.is_ancestor(c.ancestor, c.descendant), c.want);
  }
}

TEST_F(ShadowRepoProxyTest, CommitTreeOfCommitsOnly) {
  ShadowRepo repo(shadow_dir(), "/work", std::nullopt);
  ShadowRepoProxy proxy(repo);
  // One expected value serves both commits below, because the pack-written line reuses the tree of
  // the git-made commits.
  const ObjectId tree =
      id_of(testing::git(shadow_dir(), {"rev-parse", merge_.hex() + "^{tree}"}).out);
  const struct {
    const char* name;
    ObjectId id;
    std::optional<ObjectId> want;
  } cases[] = {
      {"a commit made by git", merge_, tree},
      {"a commit of ours", line_[0], tree},
      {"a tree", tree, std::nullopt},
      {"an object that is not stored", id_of(std::string(40, '7')), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proxy.commit_tree(c.id), c.want);
  }
}

// The closure of a snapshot whose tree names a submodule is uploadable: the gitlink, which is no
// object of ours, is not part of it, and everything else is.
TEST(ShadowRepoProxyUploadTest, ClosureWithAGitlinkUploads) {
  testing::TempDir dir;
  const std::string shadow = dir / "shadow.git";
  testing::git(dir.path(), {"init", "-q", "--bare", "shadow.git"});
  const std::string blob = testing::git_write_blobs(shadow, {"content\n"})[0];
  // A well-formed id for which no object is stored; git accepts it in a tree because a gitlink
  // names a commit of another repository.
  const std::string gitlink = std::string(40, '5');
  const std::string sub =
      testing::git(shadow, {"mktree"}, "100644 blob " + blob + "\tf.txt\n").out.substr(0, 40);
  // The blob is reachable twice, as dir/f.txt and as run, so the closure must hold it once and the
  // pack must list it once.
  const std::string root = testing::git(shadow, {"mktree"},
                                        "040000 tree " + sub + "\tdir\n160000 commit " + gitlink +
                                            "\tmodule\n100755 blob " + blob + "\trun\n")
                               .out.substr(0, 40);
  const std::string commit =
      testing::git(shadow, {"commit-tree", root, "-m", "quokka-snapshot"}).out.substr(0, 40);

  ShadowRepo repo(shadow, "/work", std::nullopt);
  ShadowRepoProxy proxy(repo);
  const ObjectId tree = *proxy.commit_tree(id_of(commit));
  std::unordered_set<ObjectId> ids = proxy.collect_tree_closure(std::vector<ObjectId>{tree});
  EXPECT_FALSE(ids.contains(id_of(gitlink)));
  // Trees known to be closed are not read: a closed root is all there is.
  EXPECT_EQ(proxy.collect_tree_closure(std::vector<ObjectId>{tree}, {tree}),
            std::unordered_set<ObjectId>{tree});
  // Skipping the subtree loses nothing here: its only entry is the blob, which the root also names
  // directly as run. The comparison has to come before the commit is added to ids, since a tree
  // closure holds no commit.
  EXPECT_EQ(proxy.collect_tree_closure(std::vector<ObjectId>{tree}, {id_of(sub)}), ids);
  // The closure starts at the tree, so the commit has to be added by hand to travel in the same
  // pack.
  ids.insert(id_of(commit));

  auto built = proxy.write_upload_pack(dir / "staging", ids);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  ASSERT_TRUE(built->has_value());
  // Git reads the whole pack and builds its own index from it, with strict checks on the objects
  // and their links.
  testing::git(dir.path(), {"index-pack", "--strict", "-o", dir / "check.idx", (*built)->path});
  std::vector<std::string> want = {commit, root, sub, blob};
  // The vectors are compared element by element, so the expected ids are put into sorted order
  // first. Four ids are wanted, and the gitlink is not among them.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(testing::git_pack_ids((*built)->path), want);
}

}  // namespace
}  // namespace vorlan::storage
