/*
 * Pins the default settings and the two refusals of SnapshotterConfig. Expected values are written
 * out as literals rather than taken from the header's constants, so a changed default fails here.
 * The first test also drives the shared budget flag from outside the config, and the second runs
 * check() over a table of root and id pairs.
 */
#include "src/base/snapshotter_config.h"

#include <gtest/gtest.h>

namespace vorlan::base {
namespace {

using std::chrono::seconds;

// The manager's settings for a codebase: defaults everywhere but the four fields it sets.
TEST(SnapshotterConfigTest, ForCodebaseKeepsDefaults) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const IgnoreConfig ignore{.extra_patterns = {"*.log", "build/"}, .respect_git = false};
  const SnapshotterConfig c = SnapshotterConfig::for_codebase("/store", "uuid-1", ignore, flag);
  EXPECT_EQ(c.base_dir, "/store");
  EXPECT_EQ(c.codebase_uuid, "uuid-1");
  EXPECT_EQ(c.ignore, ignore);
  EXPECT_EQ(c.ref_prefix, "refs/quokka/snapshots/");
  EXPECT_EQ(c.ref_prefix.size(), 22u);
  EXPECT_EQ(c.ref_prefix + "head", "refs/quokka/snapshots/head");
  EXPECT_EQ(c.max_pending_changes, 50000u);
  EXPECT_EQ(c.scan_interval, seconds(300));
  EXPECT_EQ(c.storage_budget_pause, flag);

  // The braces in `want` fill RepackLaneConfig by position, in the order its fields are declared,
  // so reordering those fields changes what each number means. 16777216 is 16 MiB and 536870912 is
  // 512 MiB.
  const struct {
    const char* lane;
    std::optional<RepackLaneConfig> got;
    RepackLaneConfig want;
  } lanes[] = {
      {"shadow_repack", c.shadow_repack, {seconds(30), seconds(90), 4, 64, 16777216, 67108864, 2}},
      {"blob_repack", c.blob_repack, {seconds(180), seconds(600), 4, 64, 268435456, 536870912, 2}},
  };
  for (const auto& l : lanes) {
    SCOPED_TRACE(l.lane);
    // Leaves the test when a lane is absent, so the dereference below never meets an empty
    // optional.
    ASSERT_TRUE(l.got.has_value());
    EXPECT_EQ(*l.got, l.want);
  }

  EXPECT_FALSE(c.storage_budget_paused());
  // The store goes through the test's own pointer, yet the const config sees it, because both
  // share one atomic.
  flag->store(true);
  EXPECT_TRUE(c.storage_budget_paused());
  EXPECT_FALSE(SnapshotterConfig{}.storage_budget_paused());
  EXPECT_EQ(SnapshotterConfig{}.storage_budget_pause, nullptr);
  EXPECT_EQ(SnapshotterConfig{}.ignore, (IgnoreConfig{.extra_patterns = {}, .respect_git = true}));
}

// Only emptiness of the storage root and of the codebase id is refused, in that order.
TEST(SnapshotterConfigTest, CheckRefusesOnlyEmptyRootAndId) {
  // With both fields empty the root's message is expected, which fixes the order of the tests. A
  // single space passes because only emptiness counts.
  const struct {
    std::string base_dir, codebase_uuid;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {"", "", "base_dir must be set in SnapshotterConfig"},
      {"", "uuid", "base_dir must be set in SnapshotterConfig"},
      {"/store", "", "codebase_uuid must be set in SnapshotterConfig"},
      {" ", "uuid", nullptr},
      {"relative/dir", "x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_dir + "|" + c.codebase_uuid);
    SnapshotterConfig config;
    config.base_dir = c.base_dir;
    config.codebase_uuid = c.codebase_uuid;
    config.shadow_repack.reset();  // other fields are never examined
    config.max_pending_changes = 0;
    const Result<void> r = config.check();
    if (c.want == nullptr) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want);
      // The generic error must still carry the ConfigError it was made from, not just its text.
      EXPECT_NE(r.error().get<ConfigError>(), nullptr);
    }
  }
}

}  // namespace
}  // namespace vorlan::base
