#include "src/git/object_id.h"

#include <gtest/gtest.h>

#include "src/git/sha1.h"
#include "tests/support/testing.h"

namespace vorlan::git {
namespace {

// Ids must be exactly what git computes, for every kind of input we meet.
TEST(ObjectIdTest, MatchesGitHashObject) {
  const struct {
    std::string_view name;
    ObjectKind kind;
    std::string body;
  } cases[] = {
      {"empty blob", ObjectKind::kBlob, ""},
      {"text", ObjectKind::kBlob, "hello\n"},
      {"binary", ObjectKind::kBlob, std::string("\0\1\2\xff", 4)},
      {"70 KiB", ObjectKind::kBlob, std::string(70 * 1024, 'x')},
      {"tree", ObjectKind::kTree, ""},
      {"commit", ObjectKind::kCommit, "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = hash_object(c.kind, c.body);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->hex(), testing::git_hash_object(c.body, kind_name(c.kind)));
  }
}

TEST(ObjectIdTest, HexRoundTripAndRejects) {
  auto id = ObjectId::from_hex("E69DE29BB2D1D6434B8B29AE775AD8C2E48C5391");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, ObjectId::empty_blob());
  EXPECT_EQ(id->hex(), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  for (std::string_view bad : {"", "e69de29b", "g69de29bb2d1d6434b8b29ae775ad8c2e48c5391",
                               "e69de29bb2d1d6434b8b29ae775ad8c2e48c53911"}) {
    EXPECT_FALSE(ObjectId::from_hex(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vorlan::git
