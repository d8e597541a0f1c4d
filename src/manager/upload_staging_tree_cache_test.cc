#include "src/manager/upload_staging_tree_cache.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/git/tree.h"
#include "tests/support/testing.h"

namespace vorlan::manager {
namespace {

using git::ObjectId;

ObjectId id_of(size_t n) { return *ObjectId::from_hex(fmt::format("{:040x}", n + 1)); }

// Trees written to a bare shadow repository's overlay: each holds `files` blobs, a subtree and a
// gitlink (which a decoded tree leaves out).
class Trees {
 public:
  Trees() { testing::git(dir_.path(), {"init", "-q", "--bare", "shadow.git"}); }

  storage::ShadowRepo repo() const {
    return storage::ShadowRepo(dir_ / "shadow.git", "/work", std::nullopt);
  }

  // Writes `count` trees to `repo`; returns their ids and what each decodes to.
  void write(storage::ShadowRepo& repo, size_t count, size_t files) {
    for (size_t t = 0; t < count; ++t) {
      std::vector<git::TreeEntry> entries;
      StagingTreeCache::Tree decoded;
      for (size_t f = 0; f < files; ++f) {
        entries.push_back({git::kModeBlob, fmt::format("f{:05}", f), id_of(next_)});
        decoded.others.push_back(id_of(next_++));
      }
      entries.push_back({git::kModeTree, "sub", id_of(next_)});
      decoded.subtrees.push_back(id_of(next_++));
      entries.push_back({git::kModeGitlink, "module", id_of(next_++)});
      // Git's order puts "f…" before "module" before "sub", and the blobs in their numbering.
      ids.push_back(*repo.write_deduped(git::ObjectKind::kTree, git::encode_tree(entries)));
      expected.push_back(std::move(decoded));
    }
  }

  std::vector<ObjectId> ids;
  std::vector<StagingTreeCache::Tree> expected;

 private:
  testing::TempDir dir_;
  size_t next_ = 0;
};

void expect_tree(const StagingTreeCache::Tree* got, const StagingTreeCache::Tree& want) {
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->subtrees, want.subtrees);
  EXPECT_EQ(got->others, want.others);
}

// Trees of twice the budget's worth of ids, asked for by staging after staging: every tree reads
// right, and what the cache holds stays within its budget at every step.
TEST(StagingTreeCacheTest, HoldsNoMoreThanItsBudget) {
  Trees trees;
  storage::ShadowRepo repo = trees.repo();
  const size_t files = 8'192;
  const size_t count = 2 * StagingTreeCache::kDefaultBudget / (files * sizeof(ObjectId)) + 1;
  trees.write(repo, count, files);

  StagingTreeCache cache;
  for (int staging = 0; staging < 3; ++staging) {
    cache.start_pass();
    for (size_t i = 0; i < count; ++i) {
      expect_tree(cache.find(repo, trees.ids[i]), trees.expected[i]);
      ASSERT_LE(cache.bytes(), StagingTreeCache::kDefaultBudget) << "staging " << staging;
    }
    cache.end_pass();
    EXPECT_GT(cache.bytes(), StagingTreeCache::kDefaultBudget / 2) << "staging " << staging;
    EXPECT_LE(cache.bytes(), StagingTreeCache::kDefaultBudget) << "staging " << staging;
  }
}

// A staging is served the trees the last one asked for, within the budget the first that fit, and
// those alone: a repository handle that lacks the trees (they were written to another handle's
// overlay) shows which ones the cache still holds.
TEST(StagingTreeCacheTest, KeepsTheTreesTheLastStagingAskedFor) {
  Trees trees;
  storage::ShadowRepo writer = trees.repo();
  trees.write(writer, 8, 100);
  storage::ShadowRepo bare = trees.repo();  // same directory, empty overlay

  // Room for five of the eight trees.
  StagingTreeCache probe;
  probe.start_pass();
  ASSERT_NE(probe.find(writer, trees.ids[0]), nullptr);
  const size_t one_tree = probe.bytes();
  StagingTreeCache cache(5 * one_tree + one_tree / 2);

  cache.start_pass();
  for (size_t i = 0; i < 8; ++i) expect_tree(cache.find(writer, trees.ids[i]), trees.expected[i]);
  cache.end_pass();
  EXPECT_EQ(cache.bytes(), 5 * one_tree);

  // The next staging asks for trees 1 and 3 only (read where they are: no overlay needed).
  cache.start_pass();
  expect_tree(cache.find(bare, trees.ids[1]), trees.expected[1]);
  expect_tree(cache.find(bare, trees.ids[3]), trees.expected[3]);
  cache.end_pass();
  EXPECT_EQ(cache.bytes(), 2 * one_tree);

  cache.start_pass();
  for (size_t i = 0; i < 8; ++i) {
    const bool kept = i == 1 || i == 3;
    const StagingTreeCache::Tree* got = cache.find(bare, trees.ids[i]);
    if (kept) {
      expect_tree(got, trees.expected[i]);
    } else {
      EXPECT_EQ(got, nullptr) << "tree " << i;
    }
  }
  cache.end_pass();
}

}  // namespace
}  // namespace vorlan::manager
