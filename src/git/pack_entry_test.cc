/*
 * Tests the header that precedes an object's data in a Git pack: its type and size and, for a
 * delta, where its base is. Whole-object headers go through the encoder and back through the
 * decoder. Delta headers are spelled out as bytes and only decoded, first good ones, then ones
 * that must be refused.
 */
#include "src/git/pack_entry.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorlan::git {
namespace {

TEST(PackEntryTest, WholeObjectHeadersRoundTrip) {
  // The first byte holds four bits of the size and each later byte seven, so the sizes sit on both
  // sides of a change in length: 15 fits in one byte and 16 takes two; 2047 (4 + 7 = 11 bits) fits
  // in two and 2048 takes three.
  const struct {
    ObjectKind kind;
    uint64_t size;
    size_t len;
  } cases[] = {
      {ObjectKind::kBlob, 0, 1},           {ObjectKind::kCommit, 15, 1},
      {ObjectKind::kTree, 16, 2},          {ObjectKind::kTag, 2047, 2},
      {ObjectKind::kBlob, 2048, 3},        {ObjectKind::kBlob, (1ull << 60) - 1, 9},
      {ObjectKind::kBlob, 1ull << 60, 10}, {ObjectKind::kBlob, UINT64_MAX, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    uint8_t buf[kMaxEntryHeaderSize];
    ASSERT_EQ(encode_entry_header(c.kind, c.size, buf), c.len);
    if (c.size == 0) {
      EXPECT_EQ(buf[0], static_cast<uint8_t>(c.kind) << 4);
    }
    auto h = decode_entry_header(buf, c.len, 100);
    ASSERT_TRUE(h.has_value()) << h.error()->message();
    EXPECT_EQ(static_cast<unsigned>(h->type), static_cast<unsigned>(c.kind));
    EXPECT_EQ(h->size, c.size);
    EXPECT_EQ(h->header_len, c.len);
  }
}

TEST(PackEntryTest, DeltaBasesAndMalformedHeaders) {
  // OFS_DELTA of size 5 whose base lies 1000 bytes back: 1000 = ((6 + 1) << 7) | 104.
  const std::vector<uint8_t> ofs = {0x65, 0x86, 0x68};
  auto h = decode_entry_header(ofs.data(), ofs.size(), 5000);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->type, EntryType::kOfsDelta);
  EXPECT_EQ(h->size, 5u);
  EXPECT_EQ(h->base_offset, 4000u);
  EXPECT_EQ(h->header_len, 3u);

  // 0x7a is type 7 with size 10; the 20 bytes of the base id bring the header to 21.
  std::vector<uint8_t> ref = {0x7a};
  ObjectId base = ObjectId::empty_blob();
  ref.insert(ref.end(), base.data(), base.data() + 20);
  h = decode_entry_header(ref.data(), ref.size(), 12);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->type, EntryType::kRefDelta);
  EXPECT_EQ(h->size, 10u);
  EXPECT_EQ(h->base_id, base);
  EXPECT_EQ(h->header_len, 21u);

  // `offset` is where the entry starts. It decides the base cases: 1000 bytes back from 999 is
  // before the pack, and 7 back from 7 is byte 0, where no entry can start.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t offset;
  } bad[] = {
      {"empty", {}, 12},
      {"type 0", {0x05}, 12},
      {"type 5", {0x55}, 12},
      {"truncated size", {0xb5, 0x80}, 12},
      {"size over 64 bits", {0xb0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, 12},
      {"base before the pack", {0x65, 0x86, 0x68}, 999},
      {"base offset 0", {0x65, 0x00}, 999},
      {"base at the start of the pack", {0x65, 0x07}, 7},
      {"truncated base id", {0x7a, 0x01, 0x02}, 12},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_entry_header(c.bytes.data(), c.bytes.size(), c.offset).has_value());
  }
}

}  // namespace
}  // namespace vorlan::git
