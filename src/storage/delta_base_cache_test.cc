#include "src/storage/delta_base_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vorlan::storage {
namespace {

using git::ObjectKind;

std::shared_ptr<const std::string> bytes(size_t n, char c) {
  return std::make_shared<const std::string>(n, c);
}

// The cache stays within its budget, dropping the least recently used entry first; an entry
// larger than a quarter of the budget is not kept; a pack's entries go with the pack.
TEST(DeltaBaseCacheTest, StaysWithinItsBudget) {
  DeltaBaseCache cache(100);
  cache.put(1, 10, ObjectKind::kBlob, bytes(25, 'a'));
  cache.put(1, 20, ObjectKind::kTree, bytes(25, 'b'));
  cache.put(2, 10, ObjectKind::kBlob, bytes(25, 'c'));
  cache.put(2, 20, ObjectKind::kBlob, bytes(25, 'd'));
  ASSERT_NE(cache.get(1, 10), nullptr);  // now the most recently used

  cache.put(3, 10, ObjectKind::kCommit, bytes(25, 'e'));  // over budget: (1, 20) goes
  EXPECT_EQ(cache.get(1, 20), nullptr);
  const DeltaBaseCache::Entry* a = cache.get(1, 10);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->kind, ObjectKind::kBlob);
  EXPECT_EQ(*a->bytes, std::string(25, 'a'));
  const DeltaBaseCache::Entry* e = cache.get(3, 10);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, ObjectKind::kCommit);

  cache.put(4, 0, ObjectKind::kBlob, bytes(26, 'f'));  // more than a quarter
  EXPECT_EQ(cache.get(4, 0), nullptr);
  EXPECT_NE(cache.get(2, 10), nullptr);  // and nothing was evicted for it

  cache.drop_pack(2);
  EXPECT_EQ(cache.get(2, 10), nullptr);
  EXPECT_EQ(cache.get(2, 20), nullptr);
  // The room of the dropped pack is free again: two more fit beside the two left.
  cache.put(5, 0, ObjectKind::kBlob, bytes(25, 'g'));
  cache.put(5, 1, ObjectKind::kBlob, bytes(25, 'h'));
  for (auto [pack, offset] : {std::pair{1, 10}, {3, 10}, {5, 0}, {5, 1}}) {
    EXPECT_NE(cache.get(pack, offset), nullptr) << pack << "/" << offset;
  }
}

}  // namespace
}  // namespace vorlan::storage
