/*
 * Tests the pack index reader against indexes that git itself writes. A helper builds a repository
 * and a pack in a temporary directory and keeps git's own listing of the index. One test compares
 * each listed entry with what the reader returns; the other damages a good index in several ways
 * and expects opening it to fail.
 */
#include "src/git/pack_index.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/support/testing.h"

namespace vorlan::git {
namespace {

struct GitPack {
  std::string idx_path;
  std::string show_index;  // `git show-index` output: "<offset> <id> (<crc>)" lines
};

// A pack of a few dozen objects written by git with the given --index-version argument.
GitPack git_pack(const testing::TempDir& dir, const std::string& index_version) {
  std::string repo = dir / "repo";
  testing::git(dir.path(), {"init", "-q", "--bare", repo});
  std::string ids;
  // The number in the first line makes each body, and so each id, different; the test below counts
  // on exactly 40 entries.
  for (int i = 0; i < 40; ++i) {
    std::string body = "object " + std::to_string(i) + "\n" + std::string(i * 50, 'a' + i % 26);
    // Each output is an id with its newline, so the joined text is already the list that
    // pack-objects reads from its input.
    ids += testing::git(repo, {"hash-object", "-w", "--stdin"}, body).out;
  }
  std::string base = dir / ("pack-v" + index_version.substr(0, 1));
  std::string hash =
      testing::git(repo, {"pack-objects", "--index-version=" + index_version, base}, ids).out;
  // Drops the newline after the printed hash, which would otherwise end up in the file name.
  hash.pop_back();
  GitPack p{.idx_path = base + "-" + hash + ".idx"};
  p.show_index = testing::git(repo, {"show-index"}, testing::read_file(p.idx_path)).out;
  return p;
}

// Every entry reads back exactly as git lists it: id, offset (large ones included) and CRC.
TEST(PackIndexTest, ReadsWhatGitWrites) {
  testing::TempDir dir;
  // The number after the comma is an offset limit: git puts offsets above it in the 64-bit table,
  // so a small pack exercises that path too.
  for (const std::string version : {"1", "2", "2,0x100"}) {
    SCOPED_TRACE(version);
    GitPack p = git_pack(dir, version);
    auto idx = PackIndex::open(p.idx_path);
    ASSERT_TRUE(idx.has_value()) << idx.error()->message();
    EXPECT_EQ(idx->version(), version[0] == '1' ? 1u : 2u);
    std::istringstream lines(p.show_index);
    std::string line;
    uint32_t pos = 0;
    bool saw_large = false;
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      uint64_t offset;
      std::string hex, crc;
      f >> offset >> hex >> crc;
      auto id = ObjectId::from_hex(hex);
      ASSERT_TRUE(id.has_value());
      auto found = idx->lookup(*id);
      // The listing is in index order, so the line number is also the position that lookup must
      // return.
      ASSERT_EQ(found, pos);
      EXPECT_EQ(idx->id_at(pos), *id);
      EXPECT_EQ(idx->offset_at(pos), offset);
      saw_large |= offset >= 0x100;
      if (idx->version() == 2) {
        ASSERT_TRUE(idx->crc_at(pos).has_value());
        // Strips the parentheses: "(0a1b2c3d)" gives the eight hex digits from index 1. Version 1
        // listings have no such field and leave `crc` empty.
        EXPECT_EQ(*idx->crc_at(pos), std::stoul(crc.substr(1, 8), nullptr, 16));
      } else {
        EXPECT_FALSE(idx->crc_at(pos).has_value());
      }
      ++pos;
    }
    EXPECT_EQ(idx->count(), pos);
    EXPECT_EQ(pos, 40u);
    // Without an offset this high, the "2,0x100" round would pass without reading the 64-bit
    // table.
    EXPECT_TRUE(saw_large);
    EXPECT_FALSE(idx->lookup(ObjectId::empty_tree()).has_value());
  }
}

// Structurally broken files are refused when opened, never read out of bounds later.
TEST(PackIndexTest, RefusesMalformedFiles) {
  testing::TempDir dir;
  std::string good = testing::read_file(git_pack(dir, "2").idx_path);
  std::string bad_version = good;
  // The version is big-endian in bytes 4 to 7, so this changes its low byte from 2 to 3.
  bad_version[7] = 3;
  std::string bad_fanout = good;
  // Past the 8-byte header, this is the low byte of entry 10, which becomes 255; with 40 objects
  // entry 11 is at most 40.
  bad_fanout[8 + 4 * 10 + 3] = static_cast<char>(0xff);  // entry 10 larger than entry 11
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"truncated", good.substr(0, good.size() - 1)},
      {"one byte more", good + "x"},
      {"version 3", bad_version},
      {"fan-out not ascending", bad_fanout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / (std::string(c.name) + ".idx");
    testing::write_file(path, c.bytes);
    EXPECT_FALSE(PackIndex::open(path).has_value());
  }
  EXPECT_FALSE(PackIndex::open(dir / "missing.idx").has_value());
}

}  // namespace
}  // namespace vorlan::git
