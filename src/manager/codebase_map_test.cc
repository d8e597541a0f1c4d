#include "src/manager/codebase_map.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace vorlan::manager {
namespace {

// A reader keeps the version it took: a handle it found outlives the removal until it lets go.
TEST(CodebaseMapTest, ReadersKeepTheirVersion) {
  CodebaseMap<std::shared_ptr<int>> map;
  auto handle = std::make_shared<int>(7);
  std::weak_ptr<int> watch = handle;
  ASSERT_TRUE(map.update([&](auto& m) { return m.emplace("a", std::move(handle)).second; }));
  EXPECT_FALSE(map.update([](auto& m) { return m.emplace("a", nullptr).second; }));

  auto reader = map.load();
  map.update([](auto& m) { return m.erase("a") == 1; });
  EXPECT_TRUE(map.keys().empty());
  ASSERT_EQ(reader->count("a"), 1u);
  EXPECT_EQ(*reader->at("a"), 7);
  EXPECT_FALSE(watch.expired());
  reader.reset();
  EXPECT_TRUE(watch.expired());  // the last version holding it is gone

  map.update([](auto& m) { return m.emplace("b", std::make_shared<int>(1)).second; });
  map.clear();
  EXPECT_TRUE(map.keys().empty());
}

// Writers racing each other lose nothing: every insert lands exactly once.
TEST(CodebaseMapTest, ConcurrentWritersLoseNothing) {
  CodebaseMap<int> map;
  constexpr int kThreads = 4, kEach = 200;
  std::latch start(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        map.update([&](auto& m) { return m.emplace(std::to_string(t * kEach + i), i).second; });
      }
    });
  }
  threads.emplace_back([&] {  // a reader beside them
    start.arrive_and_wait();
    size_t last = 0;
    for (int i = 0; i < 1000; ++i) {
      const size_t now = map.load()->size();
      EXPECT_GE(now, last);
      last = now;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(map.load()->size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace vorlan::manager
