/*
 * Checks the default options and strategy names, and that copies of a computed message share one
 * function object.
 */
#include "src/engine/snapshot_types.h"

#include <atomic>

#include <gtest/gtest.h>

namespace vorlan::engine {
namespace {

TEST(SnapshotTypesTest, Defaults) {
  const auto before = std::chrono::steady_clock::now();
  SnapshotOptions o = SnapshotOptions::defaults();
  EXPECT_EQ(o.ref_name, "head");
  EXPECT_EQ(o.signature_name, "quokka");
  EXPECT_EQ(o.signature_email, "");
  EXPECT_FALSE(o.message.is_computed());
  EXPECT_EQ(o.message.render({}), "quokka-snapshot");
  // The clock is monotonic, so a stamp taken inside defaults() cannot precede `before`, though two
  // close reads may be equal.
  EXPECT_GE(o.requested_at, before);
  EXPECT_EQ(tree_strategy_name(TreeStrategy::kReused), "reused");
  EXPECT_EQ(tree_strategy_name(TreeStrategy::kIncremental), "incremental");
  EXPECT_EQ(tree_strategy_name(TreeStrategy::kFull), "full");
}

// Copies of a computed message share one function.
TEST(SnapshotTypesTest, CopiesShareTheMessageFunction) {
  // The counter lives outside the function, so one render through each copy adds up to 2.
  auto calls = std::make_shared<std::atomic<int>>(0);
  CommitMessageSpec message = CommitMessageSpec::computed([calls](const CommitContext& c) {
    ++*calls;
    return "id=" + c.ignore_blob_id;
  });
  CommitMessageSpec copy = message;
  EXPECT_TRUE(copy.is_computed());
  EXPECT_EQ(message.render({.ignore_blob_id = "ab"}), copy.render({.ignore_blob_id = "ab"}));
  EXPECT_EQ(*calls, 2);
  // A duplicated function would hold its own copy of `calls` and make this 3.
  EXPECT_EQ(calls.use_count(), 2);  // the test's and the one shared function's
}

}  // namespace
}  // namespace vorlan::engine
