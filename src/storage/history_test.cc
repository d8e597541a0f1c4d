#include "src/storage/history.h"

#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

namespace vorlan::storage {
namespace {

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

}  // namespace
}  // namespace vorlan::storage
