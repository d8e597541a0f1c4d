#include "src/storage/pack_check.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/testing.h"

namespace vorlan::storage {
namespace {

// The stems (path without ".idx"/".pack") of the packs real git wrote in `repo`, oldest first:
// one of a first commit, one of a second made after it.
std::vector<std::string> git_packs(const std::string& repo) {
  testing::make_dirs(repo);
  testing::git(repo, {"init", "-q", "."});
  std::vector<std::string> stems;
  for (int commit = 0; commit < 2; ++commit) {
    for (int i = 0; i < 20; ++i) {
      std::string text;
      for (int line = 0; line < 50; ++line) {
        text += "commit " + std::to_string(commit) + " file " + std::to_string(i) + " line " +
                std::to_string(line) + "\n";
      }
      testing::write_file(repo + "/f" + std::to_string(i) + ".txt", text);
    }
    testing::git(repo, {"add", "."});
    testing::git(repo, {"-c", "user.name=a", "-c", "user.email=a@b", "commit", "-q", "-m", "c"});
    testing::git(repo, {"repack", "-q"});
    for (const auto& e : std::filesystem::directory_iterator(repo + "/.git/objects/pack")) {
      const std::string path = e.path().string();
      if (!path.ends_with(".idx")) continue;
      const std::string stem = path.substr(0, path.size() - 4);
      if (std::find(stems.begin(), stems.end(), stem) == stems.end()) stems.push_back(stem);
    }
  }
  EXPECT_EQ(stems.size(), 2u);
  return stems;
}

void cut_to(const std::string& path, uint64_t size) {
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

void flip_byte(const std::string& path, uint64_t from_end) {
  std::string bytes = testing::read_file(path);
  bytes[bytes.size() - 1 - from_end] ^= 0x01;
  testing::write_file(path, bytes);
}

uint64_t size_of(const std::string& path) { return std::filesystem::file_size(path); }

// The two files of a pack git wrote, whole or damaged as a power loss, a cut copy or a mix-up
// leaves them: whole they agree; damaged, the check says so (naming the pack and what is wrong)
// through both entry points; a file that is not there is no damage, only unreadable.
TEST(PackCheckTest, TellsWholePacksFromDamagedOnes) {
  testing::TempDir dir;
  const std::vector<std::string> stems = git_packs(dir / "repo");
  ASSERT_EQ(stems.size(), 2u);
  enum class Outcome { kWhole, kDamaged, kUnreadable };
  const struct {
    const char* name;
    // Damages the copy of the first pack at `stem`; `other` is the second pack's stem.
    std::function<void(const std::string& stem, const std::string& other)> damage;
    Outcome outcome;
    const char* says;  // in the message of a damaged pack
  } cases[] = {
      {"whole", [](const std::string&, const std::string&) {}, Outcome::kWhole, ""},
      {".pack 0 bytes", [](const std::string& s, const std::string&) { cut_to(s + ".pack", 0); },
       Outcome::kDamaged, "0 bytes, shorter than a pack header and trailer"},
      {".pack cut to half",
       [](const std::string& s, const std::string&) {
         cut_to(s + ".pack", size_of(s + ".pack") / 2);
       },
       Outcome::kDamaged, "does not end with the pack checksum recorded in its index"},
      {".pack trailer changed",
       [](const std::string& s, const std::string&) { flip_byte(s + ".pack", 0); },
       Outcome::kDamaged, "does not end with the pack checksum recorded in its index"},
      {".pack header's count changed",
       [](const std::string& s, const std::string&) {
         std::string bytes = testing::read_file(s + ".pack");
         bytes[11] ^= 0x01;
         testing::write_file(s + ".pack", bytes);
       },
       Outcome::kDamaged, "objects where its index lists"},
      {".pack no pack",
       [](const std::string& s, const std::string&) {
         testing::write_file(s + ".pack", std::string(100, 'x'));
       },
       Outcome::kDamaged, "no pack header"},
      {".idx 0 bytes", [](const std::string& s, const std::string&) { cut_to(s + ".idx", 0); },
       Outcome::kDamaged, "damaged pack"},
      {".idx cut to half",
       [](const std::string& s, const std::string&) {
         cut_to(s + ".idx", size_of(s + ".idx") / 2);
       },
       Outcome::kDamaged, "damaged pack"},
      {".idx checksum changed",
       [](const std::string& s, const std::string&) { flip_byte(s + ".idx", 0); },
       Outcome::kDamaged, "its index does not end with the checksum of its contents"},
      {".idx of another pack",
       [](const std::string& s, const std::string& other) {
         testing::write_file(s + ".idx", testing::read_file(other + ".idx"));
       },
       Outcome::kDamaged, "damaged pack"},
      {".pack missing",
       [](const std::string& s, const std::string&) {
         ASSERT_EQ(::unlink((s + ".pack").c_str()), 0);
       },
       Outcome::kUnreadable, ""},
      {".idx missing",
       [](const std::string& s, const std::string&) {
         ASSERT_EQ(::unlink((s + ".idx").c_str()), 0);
       },
       Outcome::kUnreadable, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir copy;
    const std::string stem = copy / "pack-1", other = copy / "pack-2";
    for (const char* ext : {".idx", ".pack"}) {
      std::filesystem::copy_file(stems[0] + ext, stem + ext);
      std::filesystem::copy_file(stems[1] + ext, other + ext);
      testing::make_writable(stem + ext);  // copied read-only, as git wrote them
    }
    c.damage(stem, other);
    auto checked = check_pack_files(stem + ".idx", stem + ".pack");
    if (c.outcome == Outcome::kWhole) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message();
      // git agrees, and so does the check of the pair through an index already mapped.
      testing::git(copy.path(), {"verify-pack", stem + ".idx"});
      auto index = git::PackIndex::open(stem + ".idx");
      ASSERT_TRUE(index.has_value());
      auto file = PackFile::open(stem + ".pack");
      ASSERT_TRUE(file.has_value());
      EXPECT_TRUE(check_pack_pair(*index, **file, stem + ".pack").has_value());
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(pack_is_damaged(checked.error()), c.outcome == Outcome::kDamaged)
        << checked.error().message();
    if (c.outcome != Outcome::kDamaged) continue;
    EXPECT_NE(checked.error().message().find(stem + ".pack: damaged pack"), std::string::npos)
        << checked.error().message();
    EXPECT_NE(checked.error().message().find(c.says), std::string::npos)
        << checked.error().message();
    // git refuses these packs too.
    EXPECT_NE(testing::git_may_fail(copy.path(), {"verify-pack", stem + ".idx"}).status, 0);
  }
}

}  // namespace
}  // namespace vorlan::storage
