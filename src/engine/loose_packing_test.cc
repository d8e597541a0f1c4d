#include "src/engine/loose_packing.h"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "src/storage/loose_object.h"
#include "tests/support/testing.h"

namespace vorlan::engine {
namespace {

namespace fs = std::filesystem;

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Loose objects left in a blob store go into one pack that git reads; their files and the fan-out
// directories they leave empty are removed, while an empty and a corrupt file stay.
TEST(LoosePackingTest, PacksGoodObjectsAndLeavesBadFiles) {
  testing::TempDir tmp;
  const std::string store = tmp / "store/objects";
  testing::make_dirs(store + "/pack");
  testing::make_dirs(tmp / "repo");
  testing::git(tmp / "repo", {"init", "-q"});
  // Objects written by git itself, then moved into the store.
  std::set<std::string> ids;
  for (const std::string& body :
       std::vector<std::string>{"one\n", "two\n", std::string(200000, 'x'), ""}) {
    testing::write_file(tmp / "body", body);
    ids.insert(trimmed(testing::git(tmp / "repo", {"hash-object", "-w", tmp / "body"}).out));
  }
  for (const std::string& id : ids) {
    const std::string from = tmp / ("repo/.git/objects/" + id.substr(0, 2) + "/" + id.substr(2));
    const std::string to = store + "/" + id.substr(0, 2) + "/" + id.substr(2);
    testing::make_dirs(store + "/" + id.substr(0, 2));
    fs::copy_file(from, to);
  }
  const std::string empty_file = store + "/aa/" + std::string(38, '1');
  const std::string corrupt_file = store + "/bb/" + std::string(38, '2');
  testing::write_file(empty_file, "");
  testing::write_file(corrupt_file, "this is no zlib stream");

  storage::ExternalBlobReader external;
  external.add_source(store, 3600);
  LoosePackingResult r = pack_loose_objects(store, external);
  EXPECT_EQ(r.packed, ids.size());
  EXPECT_EQ(r.skipped, 2u);

  std::vector<std::string> idx;
  for (const auto& e : fs::directory_iterator(store + "/pack")) {
    if (e.path().extension() == ".idx") idx.push_back(e.path());
  }
  ASSERT_EQ(idx.size(), 1u);
  auto verified = testing::run({"git", "verify-pack", "-v", idx[0]});
  EXPECT_EQ(verified.status, 0) << verified.err;
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_NE(verified.out.find(id + " blob"), std::string::npos) << verified.out;
    EXPECT_FALSE(fs::exists(store + "/" + id.substr(0, 2))) << "emptied fan-out directory stays";
    // The store's reader finds the packed object at once, its cool-down notwithstanding.
    EXPECT_TRUE(external.contains(*git::ObjectId::from_hex(id)));
  }
  EXPECT_TRUE(fs::exists(empty_file));
  EXPECT_TRUE(fs::exists(corrupt_file));
  EXPECT_EQ(storage::enumerate_loose_objects(store).size(), 2u);

  // Nothing left to pack: no new pack.
  EXPECT_EQ(pack_loose_objects(store, external).packed, 0u);
  size_t packs = 0;
  for (const auto& e : fs::directory_iterator(store + "/pack"))
    packs += e.path().extension() == ".pack";
  EXPECT_EQ(packs, 1u);
}

// A store without loose objects, or without an objects directory at all, is left alone.
TEST(LoosePackingTest, NothingToPack) {
  testing::TempDir tmp;
  storage::ExternalBlobReader external;
  for (const std::string& dir : {tmp / "missing/objects", tmp.path()}) {
    SCOPED_TRACE(dir);
    LoosePackingResult r = pack_loose_objects(dir, external);
    EXPECT_EQ(r.packed, 0u);
    EXPECT_EQ(r.skipped, 0u);
    EXPECT_FALSE(fs::exists(dir + "/pack"));
  }
}

}  // namespace
}  // namespace vorlan::engine
