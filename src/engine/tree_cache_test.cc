#include "src/engine/tree_cache.h"

#include <gtest/gtest.h>

#include "src/git/sha1.h"

namespace vorlan::engine {
namespace {

git::ObjectId id_of(std::string_view bytes) {
  return *git::hash_object(git::ObjectKind::kTree, bytes);
}

// Between passes the cache holds what the last pass wrote or asked for, within its budget; a
// tree kept from the pass before is found once more and then kept again, any other goes.
TEST(TreeCacheTest, KeepsWhatTheLastPassTouchedWithinTheBudget) {
  TreeCache cache(10);
  const std::string a = "aaaa", b = "bbbb", c = "cccc";
  cache.start_pass();
  cache.put(id_of(a), a);
  cache.put(id_of(b), b);
  cache.put(id_of(c), c);  // over the budget: not kept
  cache.put(id_of(a), a);  // kept already
  cache.end_pass();
  EXPECT_EQ(cache.bytes(), 8u);
  ASSERT_NE(cache.find(id_of(a)), nullptr);
  EXPECT_EQ(*cache.find(id_of(a)), a);
  EXPECT_EQ(cache.find(id_of(c)), nullptr);

  cache.start_pass();  // a pass that asks for `a` and writes `c`
  const std::string* found = cache.find(id_of(a));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, a);
  cache.put(id_of(c), c);
  EXPECT_EQ(*found, a) << "a found tree stays where it is while the pass goes on";
  cache.end_pass();
  EXPECT_EQ(cache.bytes(), 8u);
  EXPECT_NE(cache.find(id_of(a)), nullptr);
  EXPECT_EQ(cache.find(id_of(b)), nullptr);
  EXPECT_NE(cache.find(id_of(c)), nullptr);

  // A pass that ended without end_pass(): the next start drops what it did not take over.
  cache.start_pass();
  cache.start_pass();
  cache.end_pass();
  EXPECT_EQ(cache.find(id_of(a)), nullptr);
  EXPECT_EQ(cache.bytes(), 0u);
}

}  // namespace
}  // namespace vorlan::engine
