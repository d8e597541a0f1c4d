#include "src/storage/known_packs.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace vorlan::storage {
namespace {

namespace fs = std::filesystem;

// A pack's two files, empty: the record looks at names only.
void add_pack(const std::string& pack_dir, const std::string& name) {
  fs::create_directories(pack_dir);
  std::ofstream(pack_dir + "/" + name + ".pack");
  std::ofstream(pack_dir + "/" + name + ".idx");
}

// What happens between the record's writing and the next open, and whether the open then finds a
// known pack gone. Only a pack that was known and is gone counts; new packs, files that are not
// packs and a record that tells nothing do not.
TEST(KnownPacksTest, APackKnownAtTheLastWriteThatIsGoneIsFound) {
  struct Case {
    const char* name;
    std::function<void(const std::string& shadow_packs, const std::string& blob_packs,
                       const std::string& record)>
        meanwhile;
    bool gone;
  };
  const Case cases[] = {
      {"nothing changed", [](auto&, auto&, auto&) {}, false},
      {"new packs and a temporary file",
       [](auto& shadow_packs, auto& blob_packs, auto&) {
         add_pack(shadow_packs, "pack-c");
         add_pack(blob_packs, "pack-d");
         std::ofstream(blob_packs + "/.tmpAbCdEf");
       },
       false},
      {"a shadow pack deleted",
       [](auto& shadow_packs, auto&, auto&) { fs::remove(shadow_packs + "/pack-a.idx"); }, true},
      {"a blob store pack deleted",
       [](auto&, auto& blob_packs, auto&) {
         fs::remove(blob_packs + "/pack-b.idx");
         fs::remove(blob_packs + "/pack-b.pack");
       },
       true},
      {"the blob store's pack directory removed",
       [](auto&, auto& blob_packs, auto&) { fs::remove_all(blob_packs); }, true},
      {"no record",
       [](auto& shadow_packs, auto&, auto& record) {
         fs::remove(record);
         fs::remove_all(shadow_packs);
       },
       false},
      {"a record cut short",
       [](auto& shadow_packs, auto&, auto& record) {
         std::ofstream(record, std::ios::trunc) << "shadow pack-";
         fs::remove_all(shadow_packs);
       },
       false},
      {"a record in another format",
       [](auto& shadow_packs, auto&, auto& record) {
         std::ofstream(record, std::ios::trunc) << "pack-a\n";
         fs::remove_all(shadow_packs);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const std::string shadow = tmp / "codebases/u";
    const std::string blobs = tmp / "roots/r/objects";
    add_pack(shadow + "/objects/pack", "pack-a");
    add_pack(blobs + "/pack", "pack-b");
    std::ofstream(blobs + "/pack/pack-e.pack");  // no index yet: not a pack to know
    write_known_packs(shadow, blobs);
    const std::string record = shadow + "/" + std::string(kKnownPacksFile);
    ASSERT_TRUE(fs::exists(record));
    EXPECT_FALSE(known_packs_gone(shadow, blobs));
    c.meanwhile(shadow + "/objects/pack", blobs + "/pack", record);
    EXPECT_EQ(known_packs_gone(shadow, blobs), c.gone);
    // Nothing but the record is left in the repository's directory.
    for (const auto& entry : fs::directory_iterator(shadow)) {
      EXPECT_TRUE(entry.path().filename() == "objects" ||
                  entry.path().filename() == std::string(kKnownPacksFile))
          << entry.path();
    }
  }
}

// A record written anew forgets the packs that went before it: a loss is found once, by the open
// after it, and a record written after the history was judged whole does not find it again.
TEST(KnownPacksTest, ARecordWrittenAnewKnowsOnlyWhatIsThere) {
  testing::TempDir tmp;
  const std::string shadow = tmp / "codebases/u";
  const std::string blobs = tmp / "roots/r/objects";
  add_pack(shadow + "/objects/pack", "pack-a");
  add_pack(blobs + "/pack", "pack-b");
  write_known_packs(shadow, blobs);
  fs::remove(blobs + "/pack/pack-b.idx");
  EXPECT_TRUE(known_packs_gone(shadow, blobs));
  write_known_packs(shadow, blobs);
  EXPECT_FALSE(known_packs_gone(shadow, blobs));
}

}  // namespace
}  // namespace vorlan::storage
