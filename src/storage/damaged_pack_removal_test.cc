#include "src/storage/damaged_pack_removal.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "tests/support/testing.h"

namespace vorlan::storage {
namespace {

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// Puts a new file with the same bytes at `path`, as a process putting the same pack in place
// again renames its whole copy over the name.
void put_anew(const std::string& path) {
  const std::string bytes = testing::read_file(path);
  testing::write_file(path + ".new", bytes);
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
}

// Only the files found damaged go: a file put at the pack's name since stays, and so does a data
// file whose index was put in place anew; nothing is left under a temporary name.
TEST(DamagedPackRemovalTest, RemovesOnlyTheFilesFoundDamaged) {
  const struct {
    const char* name;
    std::function<void(const std::string& stem)> after_found;
    bool removed;
    std::set<std::string> left;
  } cases[] = {
      {"as found", [](const std::string&) {}, true, {}},
      {"both gone already",
       [](const std::string& stem) {
         ASSERT_EQ(::unlink((stem + ".idx").c_str()), 0);
         ASSERT_EQ(::unlink((stem + ".pack").c_str()), 0);
       },
       true,
       {}},
      {"its index gone already",
       [](const std::string& stem) { ASSERT_EQ(::unlink((stem + ".idx").c_str()), 0); },
       true,
       {}},
      {"its data file put in place anew, its index to follow",
       [](const std::string& stem) { put_anew(stem + ".pack"); },
       false,
       {"pack-a.pack"}},
      {"both put in place anew",
       [](const std::string& stem) {
         put_anew(stem + ".pack");
         put_anew(stem + ".idx");
       },
       false,
       {"pack-a.idx", "pack-a.pack"}},
      {"its index cut short since",
       [](const std::string& stem) { ASSERT_EQ(::truncate((stem + ".idx").c_str(), 3), 0); },
       false,
       {"pack-a.idx", "pack-a.pack"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string stem = dir / "pack-a";
    testing::write_file(stem + ".pack", "PACK damaged data");
    testing::write_file(stem + ".idx", "an index");
    testing::write_file(dir / "pack-b.pack", "another pack");
    testing::write_file(dir / "pack-b.idx", "its index");
    const auto index = PackReader::FileStamp::of(stem + ".idx").value();
    const auto data = PackReader::FileStamp::of(stem + ".pack").value();
    c.after_found(stem);

    EXPECT_EQ(remove_damaged_pack(dir.path(), "pack-a", index, data), c.removed);
    std::set<std::string> left = c.left;
    left.insert({"pack-b.idx", "pack-b.pack"});
    EXPECT_EQ(names_in(dir.path()), left);
  }
}

}  // namespace
}  // namespace vorlan::storage
