#include "src/engine/ingestion_plan.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorlan::engine {
namespace {

RelPathBuf p(std::string_view bytes) { return RelPathBuf::try_from_bstr(bytes).value(); }

// One action per path, the last one given, in the order of first insertion; the counts follow
// replacements, also while the table grows many times over.
TEST(IngestionPlanTest, LastActionWinsAndCountsFollow) {
  IngestionPlan plan;
  constexpr int kPaths = 5000;
  for (int i = 0; i < kPaths; ++i) plan.insert(p("d/" + std::to_string(i)), IngestAction::read(i));
  // Every third path again: removed; every ninth a third time: reuse or read.
  for (int i = 0; i < kPaths; i += 3)
    plan.insert(p("d/" + std::to_string(i)), IngestAction::remove());
  for (int i = 0; i < kPaths; i += 9) {
    plan.insert(p("d/" + std::to_string(i)), IngestAction::reuse_or_read({}));
  }
  ASSERT_EQ(plan.size(), static_cast<size_t>(kPaths));
  uint64_t counted[3] = {};
  for (int i = 0; i < kPaths; ++i) {
    const auto& [path, action] = plan.actions()[static_cast<size_t>(i)];
    ASSERT_EQ(path.str(), "d/" + std::to_string(i));
    const IngestAction::Kind expected = i % 9 == 0   ? IngestAction::Kind::kReuseOrRead
                                        : i % 3 == 0 ? IngestAction::Kind::kRemove
                                                     : IngestAction::Kind::kRead;
    ASSERT_EQ(action.kind, expected) << path.str();
    if (expected == IngestAction::Kind::kRead) {
      EXPECT_EQ(action.size, static_cast<uint64_t>(i));
    }
    ++counted[static_cast<size_t>(expected)];
  }
  EXPECT_EQ(plan.count(IngestAction::Kind::kReuseOrRead), counted[0]);
  EXPECT_EQ(plan.count(IngestAction::Kind::kRead), counted[1]);
  EXPECT_EQ(plan.count(IngestAction::Kind::kRemove), counted[2]);
  EXPECT_EQ(counted[0] + counted[1] + counted[2], static_cast<uint64_t>(kPaths));
}

}  // namespace
}  // namespace vorlan::engine
