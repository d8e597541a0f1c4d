#include "src/manager/full_scan_requirements.h"

#include <gtest/gtest.h>

#include <latch>
#include <limits>
#include <map>
#include <thread>
#include <vector>

#include "src/manager/codebase_map.h"

namespace vorlan::manager {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Generations count the requirements raised; a pass completes only the generation it saw.
TEST(FullScanRequirementsTest, GenerationsCountAndCompleteOnlyTheOneSeen) {
  FullScanRequirements table;
  EXPECT_EQ(table.generation("a"), std::nullopt);
  table.require("a");
  EXPECT_EQ(table.generation("a"), 1u);
  const uint64_t seen = *table.generation("a");
  table.require("a");  // raised while the pass runs
  EXPECT_EQ(table.generation("a"), 2u);
  table.complete("a", seen);
  EXPECT_EQ(table.generation("a"), 2u);  // survives the pass
  table.complete("a", 2);
  EXPECT_EQ(table.generation("a"), std::nullopt);

  // Saturation: the count stops at 2^64 - 1 and that value still completes it.
  table.set_generation_for_test("b", kMax - 1);
  table.require("b");
  EXPECT_EQ(table.generation("b"), kMax);
  table.require("b");
  EXPECT_EQ(table.generation("b"), kMax);
  table.complete("b", kMax - 1);
  EXPECT_EQ(table.generation("b"), kMax);
  table.complete("b", kMax);
  EXPECT_EQ(table.generation("b"), std::nullopt);

  // An untracked UUID keeps its requirement; removal drops one whatever its generation.
  table.require("c");
  table.require("c");
  table.remove("c");
  EXPECT_EQ(table.generation("c"), std::nullopt);
  table.require("d");
  table.clear();
  EXPECT_EQ(table.generation("d"), std::nullopt);
}

TEST(FullScanRequirementsTest, RequireForAllCoversTheMapVersionGiven) {
  FullScanRequirements table;
  CodebaseMap<int> map;
  require_full_scan_for_all(table, *map.load());  // empty: nothing raised
  EXPECT_EQ(table.generation("a"), std::nullopt);
  map.update([](auto& m) { return m.emplace("a", 1).second && m.emplace("b", 2).second; });
  const auto version = map.load();
  map.update([](auto& m) { return m.emplace("c", 3).second; });
  require_full_scan_for_all(table, *version);
  EXPECT_EQ(table.generation("a"), 1u);
  EXPECT_EQ(table.generation("b"), 1u);
  EXPECT_EQ(table.generation("c"), std::nullopt);  // added after the version was taken
}

// Raises from several threads are all counted.
TEST(FullScanRequirementsTest, ConcurrentRaisesAreAllCounted) {
  FullScanRequirements table;
  constexpr int kThreads = 4, kEach = 2000;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        table.require("a");
        (void)table.generation("a");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(table.generation("a"), uint64_t{kThreads * kEach});
}

}  // namespace
}  // namespace vorlan::manager
