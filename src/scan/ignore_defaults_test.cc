/*
 * Guards the stored pattern text and its fingerprints from two sides: literal values that must
 * stay put, and a second computation through the external `sha256sum` program, which shares no
 * hashing code with ignore_config_hash.
 */
#include "src/scan/ignore_defaults.h"

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace vorlan::scan {
namespace {

TEST(IgnoreDefaultsTest, PatternTextIsTheStoredFormat) {
  EXPECT_EQ(kDefaultIgnorePatterns.size(), 678u);
  size_t lines = 0;
  std::string_view rest = kDefaultIgnorePatterns;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    // Must be fatal: with `nl` at npos, `nl + 1` wraps to 0, remove_prefix would drop nothing and
    // the loop would not end.
    ASSERT_NE(nl, std::string_view::npos) << "last line without line feed";
    const std::string_view line = rest.substr(0, nl);
    EXPECT_FALSE(line.empty());
    EXPECT_NE(line[0], '#');
    EXPECT_EQ(line.find('\r'), std::string_view::npos);
    rest.remove_prefix(nl + 1);
    ++lines;
  }
  EXPECT_EQ(lines, 82u);
  EXPECT_TRUE(kDefaultIgnorePatterns.starts_with(".env*\n.git/\n"));
  EXPECT_TRUE(kDefaultIgnorePatterns.ends_with(".pnp/\n.quokka/keys\n"));
}

// The fingerprint of a configuration as computed by `sha256sum` over the documented stream.
std::string reference_fingerprint(const IgnoreConfig& config) {
  // The explicit length keeps the three zero bytes; without it the string would stop after the
  // first byte.
  std::string stream("\1\0\0\0", 4);
  stream += kDefaultIgnorePatterns;
  for (const auto& p : config.extra_patterns) stream += p + "\n";
  stream += config.respect_git ? "1" : "0";
  // Sixteen hexadecimal digits are the first eight bytes of the digest.
  const std::string hex = testing::run({"sha256sum"}, stream).out.substr(0, 16);
  std::string reversed;
  // Takes digit pairs from the end, turning "0102030405060708" into "0807060504030201", the order
  // in which the little-endian integer prints.
  for (size_t i = 16; i >= 2; i -= 2) reversed += hex.substr(i - 2, 2);
  return reversed;
}

// The defaults are part of the stored format: fingerprints recorded by earlier versions must
// still come out the same, so any change to one byte of the text must fail here.
TEST(IgnoreDefaultsTest, FingerprintsOfTheDefaultConfigurationsArePinned) {
  EXPECT_EQ(testing::run({"sha256sum"}, std::string(kDefaultIgnorePatterns)).out.substr(0, 64),
            "3ebb0978f11a81db38dd4c849e6a213d9bd408eaf423a22ce7f646046699837d");
  // A literal also catches a recipe change made alike in the code and in reference_fingerprint.
  EXPECT_EQ(ignore_config_hash({}), "179518ddb1624d21");
  EXPECT_EQ(ignore_config_hash({.extra_patterns = {}, .respect_git = false}), "51fb0714fde4288f");
}

TEST(IgnoreDefaultsTest, FingerprintMatchesTheRecipe) {
  // The third and fourth differ only in pattern order; the last two add a blank and an unparsable
  // pattern, which must still count.
  const IgnoreConfig configs[] = {
      {},
      {.extra_patterns = {}, .respect_git = false},
      {.extra_patterns = {"*.log", "!keep.log"}},
      {.extra_patterns = {"!keep.log", "*.log"}},
      {.extra_patterns = {"*.log", ""}},
      {.extra_patterns = {"*.log", "[unclosed"}},
  };
  std::set<std::string> seen;
  for (const auto& c : configs) {
    SCOPED_TRACE(
        fmt::format("{} patterns, respect_git {}", c.extra_patterns.size(), c.respect_git));
    const std::string fp = ignore_config_hash(c);
    EXPECT_EQ(fp.size(), 16u);
    EXPECT_EQ(fp, reference_fingerprint(c));
    // insert reports false for a value already present, so two configurations with one fingerprint
    // fail here.
    EXPECT_TRUE(seen.insert(fp).second) << "fingerprint shared with another configuration";
  }
}

}  // namespace
}  // namespace vorlan::scan
