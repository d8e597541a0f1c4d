/*
 * Writes indexes to temporary files and checks them two ways: raw bytes at computed positions, and
 * values read back through git::PackIndex. An index without entries pins the fixed parts, then
 * four entries around the 2^31 boundary exercise sorting and the large-offset table.
 */
#include "src/storage/pack_index_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "src/git/pack_index.h"
#include "src/git/sha1.h"
#include "tests/support/testing.h"

namespace vorlan::storage {
namespace {

// The first byte picks the fan-out slot; the last orders ids that share it.
git::ObjectId id_with(uint8_t first, uint8_t last) {
  uint8_t raw[20] = {};
  raw[0] = first;
  raw[19] = last;
  return git::ObjectId::from_bytes(raw);
}

// Takes the entries by value, so the writer's sort leaves the caller's order alone.
std::string write_index(const std::string& path, std::vector<IndexEntryMeta> entries,
                        const PackChecksum& checksum) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  BufferedWriter sink(fd);
  EXPECT_TRUE(write_v2_index(sink, entries, checksum).has_value());
  // Buffered bytes must reach the file before it is read back.
  EXPECT_TRUE(sink.flush().has_value());
  ::close(fd);
  return testing::read_file(path);
}

TEST(PackIndexWriterTest, LayoutAndLargeOffsets) {
  testing::TempDir dir;
  PackChecksum checksum{};
  checksum.fill(0xab);

  std::string empty = write_index(dir / "empty.idx", {}, checksum);
  // 8 bytes of magic and version, 1024 of fan-out, then two 20-byte checksums.
  ASSERT_EQ(empty.size(), 1072u);
  EXPECT_EQ(empty.substr(0, 8), std::string("\xff\x74\x4f\x63\0\0\0\2", 8));
  EXPECT_EQ(empty.substr(8, 1024), std::string(1024, '\0'));
  EXPECT_EQ(empty.substr(1032, 20), std::string(20, '\xab'));
  EXPECT_EQ(git::sha1(empty.substr(0, 1052)).value().raw(), empty.substr(1052));

  // Written out of id order; the two large offsets take table positions by id, not by offset.
  std::vector<IndexEntryMeta> entries = {
      {.offset = 0x80000000ull, .oid = id_with(0xff, 3), .crc32 = 3},
      {.offset = 0x7fffffff, .oid = id_with(0xff, 1), .crc32 = 1},
      {.offset = 0x900000000ull, .oid = id_with(0xff, 2), .crc32 = 2},
      {.offset = 12, .oid = id_with(0xff, 0), .crc32 = 0},
  };
  std::string path = dir / "large.idx";
  std::string bytes = write_index(path, entries, checksum);
  // Each entry adds 20 + 4 + 4 bytes and each large offset 8 more: 1072 + 112 + 16 = 1200.
  EXPECT_EQ(bytes.size(), 1072u + 4 * 28 + 2 * 8);
  EXPECT_EQ(bytes.substr(8, 255 * 4), std::string(255 * 4, '\0'));  // all ids begin with 0xff
  auto idx = git::PackIndex::open(path);
  ASSERT_TRUE(idx.has_value());
  // In id order; 0x7fffffff is the last offset stored directly, 0x80000000 the first that needs
  // the large table.
  const uint64_t want_offsets[] = {12, 0x7fffffff, 0x900000000ull, 0x80000000ull};
  for (uint32_t pos = 0; pos < 4; ++pos) {
    SCOPED_TRACE(pos);
    EXPECT_EQ(idx->id_at(pos), id_with(0xff, static_cast<uint8_t>(pos)));
    EXPECT_EQ(idx->crc_at(pos), pos);
    EXPECT_EQ(idx->offset_at(pos), want_offsets[pos]);
  }
  // 4-byte offsets of entries 2 and 3 point into the large table at 0 and 1.
  size_t off_table = 1032 + 24 * 4;
  // The offsets start at 1032 + 96 = 1128, after four ids and four CRCs; 8 more bytes skip the two
  // direct ones.
  EXPECT_EQ(bytes.substr(off_table + 8, 8), std::string("\x80\0\0\0\x80\0\0\1", 8));

  // The digest covers the pack checksum.
  PackChecksum other = checksum;
  other[0] = 0;
  // The entries are the same, so a different digest can come only from the altered checksum byte.
  std::string changed = write_index(dir / "other.idx", entries, other);
  EXPECT_NE(changed.substr(changed.size() - 20), bytes.substr(bytes.size() - 20));
}

}  // namespace
}  // namespace vorlan::storage
