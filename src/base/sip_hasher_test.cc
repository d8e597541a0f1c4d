#include "src/base/sip_hasher.h"

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

namespace vorlan::base {
namespace {

// Key 00 01 .. 0f, as in the reference test vectors.
constexpr SipKeys kKeys{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};

// The message 00 01 02 .. of length n (bytes wrap at 256).
std::string counting(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i);
  return s;
}

// Pieces of uneven lengths, so that blocks are split across writes in every way.
std::vector<std::string_view> pieces(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t step = 1; !s.empty(); step = step % 9 + 2) {
    const size_t n = std::min(step, s.size());
    out.push_back(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

// SipHash-2-4 against the published reference vectors (which fix the shared round function),
// SipHash-1-3 against an independent computation (a generic SipHash-c-d in Python, checked on
// those same 2-4 vectors first); each whole and written in pieces.
TEST(SipHasherTest, MatchesReferenceValues) {
  const struct {
    int rounds;  // 24 or 13
    size_t length;
    uint64_t want;
  } cases[] = {
      {24, 0, 0x726fdb47dd0e0e31ull},  {24, 1, 0x74f839c593dc67fdull},
      {24, 2, 0x0d6c8009d9a94f5aull},  {24, 3, 0x85676696d7fb7e2dull},
      {13, 0, 0xabac0158050fc4dcull},  {13, 1, 0xc9f49bf37d57ca93ull},
      {13, 7, 0xd3927d989bb11140ull},  {13, 8, 0x369095118d299a8eull},
      {13, 9, 0x25a48eb36c063de4ull},  {13, 15, 0xd320d86d2a519956ull},
      {13, 16, 0xcc4fdd1a7d908b66ull}, {13, 63, 0x9d199062b7bbb3a8ull},
      {13, 64, 0xf17997ec4b4a6065ull}, {13, 300, 0x4016a23bda5a2224ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "SipHash-" << c.rounds << " of " << c.length << " bytes");
    const std::string msg = counting(c.length);
    auto hash = [&](auto hasher) {
      decltype(hasher) whole = hasher;
      whole.write(msg);
      for (std::string_view piece : pieces(msg)) hasher.write(piece);
      EXPECT_EQ(hasher.finish(), whole.finish());
      return whole.finish();
    };
    const uint64_t got = c.rounds == 24 ? hash(SipHasher24(kKeys)) : hash(SipHasher13(kKeys));
    EXPECT_EQ(got, c.want);
  }
}

// A length written as an integer hashes as its eight little-endian bytes.
TEST(SipHasherTest, IntegersAreLittleEndianBytes) {
  SipHasher13 as_int(kKeys);
  as_int.write_u64_le(3);
  as_int.write("a/b");
  SipHasher13 as_bytes(kKeys);
  as_bytes.write(std::string_view("\3\0\0\0\0\0\0\0a/b", 11));
  EXPECT_EQ(as_int.finish(), as_bytes.finish());
  EXPECT_EQ(as_int.finish(), 0x33edf6e6f1cd5f70ull);  // the independent computation again
}

TEST(SipHasherTest, ProcessKeysStayTheSame) {
  const SipKeys& keys = process_hash_keys();
  EXPECT_EQ(&keys, &process_hash_keys());
  EXPECT_TRUE(keys.k0 != 0 || keys.k1 != 0);  // drawn, not left zero
}

// Path-keyed tables hash with SipHash-1-3 under the process keys (length first, then the bytes),
// and are looked up by string_view without a copy.
TEST(SipHasherTest, PathHashIsKeyedAndTransparent) {
  const std::string cases[] = {"", "a", "dir/file.c", counting(300)};
  std::unordered_map<std::string, size_t, PathHash, std::equal_to<>> table;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    SipHasher13 want(process_hash_keys());
    want.write_u64_le(cases[i].size());
    want.write(cases[i]);
    EXPECT_EQ(PathHash{}(cases[i]), static_cast<size_t>(want.finish()));
    table.emplace(cases[i], i);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto it = table.find(std::string_view(cases[i]));
    ASSERT_NE(it, table.end());
    EXPECT_EQ(it->second, i);
  }
}

}  // namespace
// Every byte counts, the tail of fewer than eight bytes and trailing zero bytes included, and the
// seed changes the hash.
TEST(SipHasherTest, QuickHashDependsOnEveryByteAndTheSeed) {
  const std::string_view cases[] = {"",
                                    std::string_view("\0", 1),
                                    std::string_view("\0\0", 2),
                                    "a",
                                    "b",
                                    "ab",
                                    "ba",
                                    "abcdefg",
                                    "abcdefgh",
                                    "abcdefgi",
                                    "abcdefghi",
                                    "abcdefghj",
                                    "Makefile",
                                    "Makefilf"};
  std::set<uint64_t> seen;
  for (std::string_view c : cases) {
    EXPECT_EQ(quick_hash(7, c), quick_hash(7, std::string(c))) << c;
    EXPECT_NE(quick_hash(7, c), quick_hash(8, c)) << c;
    seen.insert(quick_hash(7, c));
  }
  EXPECT_EQ(seen.size(), std::size(cases));
}

}  // namespace vorlan::base
