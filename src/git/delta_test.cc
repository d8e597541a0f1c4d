#include "src/git/delta.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlan::git {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(DeltaTest, AppliesCopiesAndInserts) {
  const std::string base = "0123456789abcdefghij";  // 20 bytes
  // base 20, result 11: copy 4 bytes from offset 10, insert "XYZ", copy 4 bytes from offset 0.
  std::string delta = bytes({20, 11, 0x91, 10, 4}) + bytes({3}) + "XYZ" + bytes({0x90, 4});
  std::string out = "stale";
  auto r = apply_delta(base, delta, out);
  ASSERT_TRUE(r.has_value()) << r.error()->message();
  EXPECT_EQ(out, "abcdXYZ0123");

  // A copy with no size bytes copies 0x10000 bytes.
  std::string big_base(0x10000, 'q');
  std::string big_delta = bytes({0x80, 0x80, 0x04, 0x80, 0x80, 0x04, 0x80});
  ASSERT_TRUE(apply_delta(big_base, big_delta, out).has_value());
  EXPECT_EQ(out, big_base);
}

// Deltas that do not fit their base or their declared result are refused.
TEST(DeltaTest, RefusesMalformedDeltas) {
  const std::string base = "0123456789";
  const struct {
    const char* name;
    std::string delta;
  } cases[] = {
      {"empty", ""},
      {"wrong base size", bytes({9, 1, 1}) + "x"},
      {"copy past the base", bytes({10, 4, 0x91, 8, 4})},
      {"writes past its result", bytes({10, 2, 3}) + "abc"},
      {"copy past its result", bytes({10, 2, 0x90, 5})},
      {"short of its result", bytes({10, 5, 1}) + "a"},
      {"reserved instruction", bytes({10, 1, 0})},
      {"truncated insert", bytes({10, 5, 5}) + "ab"},
      {"truncated copy", bytes({10, 4, 0x91, 8})},
      {"huge declared result",
       bytes({10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 1}) + "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_FALSE(apply_delta(base, c.delta, out).has_value());
  }
}

}  // namespace
}  // namespace vorlan::git
