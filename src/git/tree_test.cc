#include "src/git/tree.h"

#include <gtest/gtest.h>

#include "src/git/sha1.h"
#include "tests/support/testing.h"

namespace vorlan::git {
namespace {

// Names chosen so that byte order and Git's "subtree sorts as name/" rule disagree.
std::vector<TreeEntry> tricky_entries() {
  ObjectId blob = ObjectId::empty_blob(), tree = ObjectId::empty_tree();
  return {
      {kModeBlob, "a.txt", blob},    {kModeTree, "a", tree},       {kModeBlob, "a-b", blob},
      {kModeTree, "a0", tree},       {kModeExecutable, "b", blob}, {kModeSymlink, "Z", blob},
      {kModeBlob, "\xc3\xa9", blob}, {kModeTree, "a.d", tree},     {kModeBlob, "a+", blob},
  };
}

// Our tree bytes are exactly what `git mktree` writes for the same entries in any order.
TEST(TreeTest, EncodesInGitOrder) {
  testing::TempDir tmp;
  testing::git(tmp.path(), {"init", "-q", "--bare", "."});
  std::vector<TreeEntry> entries = tricky_entries();
  std::string listing;
  for (const TreeEntry& e : entries) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%06o", e.mode);
    listing +=
        std::string(mode) + (e.is_tree() ? " tree " : " blob ") + e.id.hex() + "\t" + e.name + "\n";
  }
  std::string expected = testing::git(tmp.path(), {"mktree", "--missing"}, listing).out;
  expected.pop_back();
  std::string bytes = encode_tree(entries);
  auto id = hash_object(ObjectKind::kTree, bytes);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->hex(), expected);

  auto parsed = parse_tree(bytes);
  ASSERT_TRUE(parsed.has_value());
  std::sort(entries.begin(), entries.end(), tree_order_less);
  EXPECT_EQ(*parsed, entries);
  EXPECT_EQ(encode_tree({}), "");
}

// Borrowed names encode to the same bytes in any order, and a mode Git no longer writes (as an
// old tree may hold) is written back as it was read.
TEST(TreeTest, EncodesBorrowedNamesAndOddModesAlike) {
  std::vector<TreeEntry> entries = tricky_entries();
  std::vector<TreeEntryView> views;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    views.push_back(TreeEntryView{.mode = it->mode, .name = it->name, .id = it->id});
  }
  EXPECT_EQ(encode_tree_views(views), encode_tree(entries));
  EXPECT_EQ(encode_tree_views({}), "");

  const std::string old = "100664 a" + std::string(1, '\0') + std::string(20, '\x22') + "40000 d" +
                          std::string(1, '\0') + std::string(20, '\x33');
  auto parsed = parse_tree(old);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(encode_tree(*parsed), old);
}

TEST(TreeTest, RejectsMalformedBytes) {
  std::string id(20, '\x11');
  const struct {
    std::string_view what;
    std::string bytes;
  } cases[] = {
      {"no mode", " a" + std::string(1, '\0') + id},
      {"mode with a letter", "10a644 a" + std::string(1, '\0') + id},
      {"mode too long", "100644000 a" + std::string(1, '\0') + id},
      {"empty name", "100644 " + std::string(1, '\0') + id},
      {"name with slash", "100644 a/b" + std::string(1, '\0') + id},
      {"unterminated name", "100644 abc"},
      {"truncated id", "100644 a" + std::string(1, '\0') + id.substr(0, 19)},
      {"commit bytes", "tree " + ObjectId::empty_tree().hex() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(parse_tree(c.bytes).has_value());
  }
}

}  // namespace
}  // namespace vorlan::git
