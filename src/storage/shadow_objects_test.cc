#include "src/storage/shadow_objects.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace vorlan::storage {
namespace {

namespace fs = std::filesystem;

// The repository removed between two passes: the next pass is told, its loaded packs no longer
// vouch for their objects, and what it stores is written again. Removed during a pass, the pass
// learns it before it names anything, even once a new directory stands at the same path.
TEST(ShadowObjectsTest, ARemovedRepositoryNoLongerVouchesForItsObjects) {
  testing::TempDir tmp;
  const std::string repo = tmp / "repo";
  testing::make_dirs(repo + "/objects");
  ShadowObjects objects(repo + "/objects");
  const git::ObjectId id = objects.write_deduped(git::ObjectKind::kBlob, "kept\n").value();
  ASSERT_TRUE(objects.flush_to_pack().value().has_value());

  EXPECT_FALSE(objects.begin_pass().value());
  EXPECT_FALSE(objects.begin_pass().value()) << "nothing changed";
  ASSERT_TRUE(objects.write_deduped(git::ObjectKind::kBlob, "kept\n").has_value());
  EXPECT_EQ(objects.pending_count(), 0u);

  fs::remove_all(repo);
  EXPECT_TRUE(objects.begin_pass().value());
  EXPECT_FALSE(objects.contains(id));
  ASSERT_TRUE(objects.write_deduped(git::ObjectKind::kBlob, "kept\n").has_value());
  EXPECT_EQ(objects.pending_count(), 1u);
  ASSERT_TRUE(objects.flush_to_pack().value().has_value());
  EXPECT_FALSE(objects.pack_dir_removed()) << "the pass began without a directory";
  EXPECT_FALSE(objects.begin_pass().value());
  EXPECT_TRUE(objects.contains(id));
  EXPECT_FALSE(objects.pack_dir_removed());

  fs::remove_all(repo);
  EXPECT_TRUE(objects.pack_dir_removed());
  testing::make_dirs(repo + "/objects/pack");
  EXPECT_TRUE(objects.pack_dir_removed()) << "another directory at the same path";
  EXPECT_TRUE(objects.begin_pass().value());
  EXPECT_FALSE(objects.contains(id));
}

}  // namespace
}  // namespace vorlan::storage
