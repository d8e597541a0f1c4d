/*
 * Builds serialised bitmaps by hand from marker and literal words, decodes them and compares the
 * positions of the set bits. The helpers mirror the layout the decoder expects, so a case states
 * only its words and its limit. The failing cases cover bits past the limit and input that ends
 * too early.
 */
#include "src/git/ewah_bitmap.h"

#include <gtest/gtest.h>

namespace vorlan::git {
namespace {

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string be64(uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)) + be32(v & 0xFFFFFFFF); }

// A marker word: run bit, run length in words, literal words that follow.
uint64_t marker(bool bit, uint64_t run, uint64_t literals) {
  // The run length must fit 32 bits, or it would spill into the literal count that starts at bit
  // 33.
  return (bit ? 1 : 0) | (run << 1) | (literals << 33);
}

// The trailing marker position is written as 0, since the decoder steps over it without reading
// it.
std::string bitmap(uint32_t bits, const std::vector<uint64_t>& words) {
  std::string s = be32(bits) + be32(static_cast<uint32_t>(words.size()));
  for (uint64_t w : words) s += be64(w);
  return s + be32(0);
}

std::vector<size_t> set_bits(const std::vector<bool>& bits) {
  std::vector<size_t> out;
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) out.push_back(i);
  }
  return out;
}

TEST(EwahBitmapTest, DecodesRunsAndLiterals) {
  // Expected bits of the last case: the run of ones fills word 0, bits 0 to 63, and the literal
  // 0b10 in word 1 sets bit 64 + 1 = 65.
  std::vector<size_t> ones(64);
  for (size_t i = 0; i < ones.size(); ++i) ones[i] = i;
  ones.push_back(65);
  const struct {
    const char* name;
    std::string data;
    size_t limit;
    std::vector<size_t> bits;
  } cases[] = {
      {"empty", bitmap(0, {}), 5, {}},
      {"one literal", bitmap(3, {marker(false, 0, 1), 0b101}), 3, {0, 2}},
      {"zero run then literal", bitmap(70, {marker(false, 1, 1), 0b10}), 70, {65}},
      {"run of ones, then a literal", bitmap(66, {marker(true, 1, 1), 0b10}), 66, ones},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bytes after the bitmap must be left in the view, which shows that the decoder consumes
    // exactly its own length.
    const std::string tail = "rest";
    std::string with_tail = c.data + tail;
    std::string_view rest = with_tail;
    auto bits = decode_ewah(rest, c.limit);
    ASSERT_TRUE(bits.has_value()) << bits.error();
    EXPECT_EQ(rest, tail);
    ASSERT_EQ(bits->size(), c.limit);
    EXPECT_EQ(set_bits(*bits), c.bits);
  }
}

// Bits beyond the shared index, or data cut short, are errors; huge hostile run lengths neither
// allocate nor overflow.
TEST(EwahBitmapTest, RejectsBitsBeyondTheLimitAndShortData) {
  // The huge zero run is accepted by itself; the literal after it fails, because its bit lies far
  // past 100. The run of ones is refused before a flag is written. The bitmap cut to 15 bytes
  // keeps 7 after the header, less than one word.
  const struct {
    const char* name;
    std::string data;
    size_t limit;
  } cases[] = {
      {"literal beyond limit", bitmap(10, {marker(false, 0, 1), 1u << 9}), 9},
      {"run of ones beyond limit", bitmap(64, {marker(true, 0xFFFFFFFF, 0)}), 100},
      {"literal after a huge zero run", bitmap(1, {marker(false, 0xFFFFFFFF, 1), 1}), 100},
      {"literal words missing", bitmap(64, {marker(false, 0, 2), 1}), 100},
      {"cut short", bitmap(64, {marker(false, 0, 1), 1}).substr(0, 15), 100},
      {"header cut short", std::string("\0\0\0", 3), 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view data = c.data;
    EXPECT_FALSE(decode_ewah(data, c.limit).has_value());
  }
}

}  // namespace
}  // namespace vorlan::git
