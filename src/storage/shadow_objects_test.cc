#include "src/storage/shadow_objects.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "src/storage/unreadable_packs_test.h"
#include "tests/support/testing.h"

namespace vorlan::storage {
namespace {

namespace fs = std::filesystem;

// One blob of `text`, stored in a pack of its own in a new directory `objects_dir`: its id and
// the pack's index file.
struct PackedBlob {
  git::ObjectId id;
  std::string index;
};
PackedBlob pack_one_blob(const std::string& objects_dir, std::string_view text) {
  testing::make_dirs(objects_dir);
  ShadowObjects writer(objects_dir);
  const git::ObjectId id = writer.write(git::ObjectKind::kBlob, text).value();
  const std::string pack = writer.flush_to_pack().value().value();
  return {id, pack.substr(0, pack.size() - 5) + ".idx"};
}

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

// What the disk gives is hashed, as git does when it parses an object: a pack entry whose header
// names another type (a bit flipped there), or a loose file that holds another object, reads
// whole and yet is not the object asked for. It counts as absent and as a loss to judge, and it
// goes from the disk, so that no later lookup of this process or another vouches for the id.
TEST(ShadowObjectsTest, WhatReadsAsAnotherObjectIsALoss) {
  const struct {
    std::string_view what;
    bool loose;
  } cases[] = {{"a pack entry of another type", false}, {"a loose file of another object", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir tmp;
    const std::string objects_dir = tmp / "objects";
    testing::make_dirs(objects_dir + "/pack");
    git::ObjectId id;
    std::string damaged;
    if (c.loose) {
      // The loose file of "other\n", put at the name of "wanted\n".
      testing::git(tmp.path(), {"init", "-q", "--bare", "scratch.git"});
      const std::string other =
          testing::git(tmp / "scratch.git", {"hash-object", "-w", "--stdin"}, "other\n")
              .out.substr(0, 40);
      id = *git::ObjectId::from_hex(
          testing::git(tmp / "scratch.git", {"hash-object", "--stdin"}, "wanted\n")
              .out.substr(0, 40));
      damaged = objects_dir + "/" + id.hex().substr(0, 2) + "/" + id.hex().substr(2);
      testing::make_dirs(objects_dir + "/" + id.hex().substr(0, 2));
      testing::write_file(
          damaged, testing::read_file(tmp / ("scratch.git/objects/" + other.substr(0, 2) + "/" +
                                             other.substr(2))));
    } else {
      ShadowObjects writer(objects_dir);
      id = writer.write(git::ObjectKind::kTree, "").value();  // the empty tree, alone in a pack
      damaged = writer.flush_to_pack().value().value();
      std::string bytes = testing::read_file(damaged);
      bytes[12] = static_cast<char>((bytes[12] & 0x8f) | (3 << 4));  // a blob's type
      testing::write_file(damaged, bytes);
    }
    ShadowObjects objects(objects_dir);
    auto found = objects.find(id);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_FALSE(found->has_value());
    EXPECT_TRUE(objects.packs_let_go());
    EXPECT_FALSE(fs::exists(damaged));
    EXPECT_FALSE(objects.contains(id));
    objects.clear_packs_let_go();
    EXPECT_FALSE(objects.packs_let_go());
  }
}

// A pack that cannot be loaded for any reason but its absence may hold what a lookup misses:
// the miss is an error that names the index file and the reason, never "absent". Once the pack
// loads, the same store finds the object; a pack that was deleted is simply absent.
TEST(ShadowObjectsTest, AMissWhileAPackCannotBeLoadedIsNoAnswer) {
  for (const auto& c : testing_support::kOpenFailures) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const std::string objects_dir = tmp / "objects";
    const auto [id, index] = pack_one_blob(objects_dir, "kept\n");
    ShadowObjects objects(objects_dir);
    {
      testing_support::UnreadablePacks unreadable(objects_dir, c.code);
      ASSERT_TRUE(objects.begin_pass().has_value());
      auto found = objects.find(id);
      ASSERT_FALSE(found.has_value()) << "absent, though the pack may hold it";
      const std::string message = found.error().message();
      EXPECT_NE(message.find(index), std::string::npos) << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
    auto found = objects.find(id);
    ASSERT_TRUE(found.has_value()) << found.error().debug();
    ASSERT_TRUE(found->has_value()) << "found once the pack loads";
    EXPECT_EQ((*found)->bytes, "kept\n");
  }

  // A pack that is gone, or whose index was read but is no index (a power loss can leave it
  // empty), holds nothing: the miss is an answer.
  const struct {
    std::string_view name;
    void (*damage)(const std::string& index);
  } known[] = {
      {"deleted", [](const std::string& index) { fs::remove_all(fs::path(index).parent_path()); }},
      {"empty index", [](const std::string& index) { testing::write_file(index, ""); }},
  };
  for (const auto& c : known) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const std::string objects_dir = tmp / "objects";
    const auto [id, index] = pack_one_blob(objects_dir, "gone\n");
    c.damage(index);
    ShadowObjects objects(objects_dir);
    ASSERT_TRUE(objects.begin_pass().has_value());
    auto found = objects.find(id);
    ASSERT_TRUE(found.has_value()) << found.error().debug();
    EXPECT_FALSE(found->has_value());
  }
}

}  // namespace
}  // namespace vorlan::storage
