#include "src/base/rel_path.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/utf8.h"

namespace vorlan::base {
namespace {

using namespace std::string_literals;

// Every rule, and the order in which the rules are applied: the first failing rule decides.
TEST(RelPathTest, ValidatesInRuleOrder) {
  const struct {
    std::string input;
    std::optional<RelPathError> want;  // nullopt: valid
  } cases[] = {
      {"", RelPathError::kEmpty},
      {"\0"s, RelPathError::kNulByte},
      {"a/\0"s, RelPathError::kNulByte},
      {"/a\0"s, RelPathError::kNulByte},   // NUL wins over absolute
      {"a/\0/"s, RelPathError::kNulByte},  // and over trailing slash
      {"/", RelPathError::kAbsolute},
      {"//a", RelPathError::kAbsolute},
      {"\\", RelPathError::kAbsolute},
      {"\\a", RelPathError::kAbsolute},
      {"\\server\\share", RelPathError::kAbsolute},
      {"/a/", RelPathError::kAbsolute},  // absolute wins over trailing slash
      {"a/", RelPathError::kTrailingSlash},
      {"a//", RelPathError::kTrailingSlash},
      {"a/./", RelPathError::kTrailingSlash},  // trailing slash wins over components
      {".", RelPathError::kDotComponent},
      {"..", RelPathError::kDotComponent},
      {"a/.", RelPathError::kDotComponent},
      {"a/../b", RelPathError::kDotComponent},
      {"./a//b", RelPathError::kDotComponent},  // leftmost offending component decides
      {"a//b", RelPathError::kEmptyComponent},
      {"a//./b", RelPathError::kEmptyComponent},
      {"a", std::nullopt},
      {"a/b\\c", std::nullopt},
      {"a\\b", std::nullopt},
      {"...", std::nullopt},
      {".a", std::nullopt},
      {"a.", std::nullopt},
      {"..a", std::nullopt},
      {"a..b", std::nullopt},
      {".git/config", std::nullopt},
      {"\xFF/x", std::nullopt},
      {" /x y/ ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    auto got = RelPathBuf::try_from_bstr(c.input);
    EXPECT_EQ(RelPathBuf::validate(c.input).has_value(), !c.want.has_value());
    if (c.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.want);
      EXPECT_EQ(RelPathBuf::validate(c.input).error(), *c.want);
    } else {
      ASSERT_TRUE(got.has_value()) << rel_path_error_message(got.error());
      EXPECT_EQ(got->bytes(), c.input);  // kept exactly, nothing normalised
    }
  }
}

// A failed path converts into the engine Error with its fixed text.
TEST(RelPathTest, FailureBecomesEngineError) {
  auto parse = [](std::string_view s) -> Result<RelPathBuf> {
    return VORLAN_TRY(RelPathBuf::try_from_bstr(s));
  };
  auto bad = parse("a//b");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "path contains consecutive slashes");
  EXPECT_EQ(bad.error().debug(), "Path(EmptyComponent)");
  EXPECT_EQ(parse("x/y")->bytes(), "x/y");
}

// Display writes the bytes as text, with U+FFFD for each maximal invalid UTF-8 subpart.
TEST(RelPathTest, DisplayReplacesInvalidUtf8) {
  const struct {
    std::string input, want;
  } cases[] = {
      {"plain/ascii.txt", "plain/ascii.txt"},
      {"caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80", "caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80"},
      {"\xFF/x", "\uFFFD/x"},
      {"a\xC3", "a\uFFFD"},                    // truncated two-byte sequence at the end
      {"\xE2\x82/b", "\uFFFD/b"},              // truncated three-byte sequence: one U+FFFD
      {"\xF0\x9F\x98x", "\uFFFDx"},            // truncated four-byte sequence
      {"\xC0\xAF", "\uFFFD\uFFFD"},            // overlong: each byte on its own
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\x80\x80", "\uFFFD\uFFFD"},                      // stray continuation bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    auto p = RelPathBuf::try_from_bstr(c.input);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->display(), c.want);
    EXPECT_EQ(p->as_rel_path().display(), c.want);
  }
}

// Ordering is plain byte order with bytes unsigned; equal bytes hash equally in both forms.
TEST(RelPathTest, OrdersAndHashesBytewise) {
  std::vector<RelPathBuf> paths;
  for (std::string_view s : {"ab", "a/b", "\xC3\xA9", "a", "B", "a0", "a.b"}) {
    paths.push_back(*RelPathBuf::try_from_bstr(s));
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::string_view> got;
  for (const auto& p : paths) got.push_back(p.bytes());
  EXPECT_EQ(got, (std::vector<std::string_view>{"B", "a", "a.b", "a/b", "a0", "ab", "\xC3\xA9"}));

  std::vector<RelPath> views(paths.begin(), paths.end());
  EXPECT_TRUE(std::is_sorted(views.begin(), views.end()));

  std::unordered_set<RelPathBuf> set(paths.begin(), paths.end());
  set.insert(*RelPathBuf::try_from_bstr("a/b"));
  EXPECT_EQ(set.size(), paths.size());
  const RelPathBuf copy = paths[3].as_rel_path().to_buf();
  EXPECT_EQ(copy, paths[3]);
  EXPECT_EQ(std::hash<RelPath>{}(paths[3]), std::hash<RelPathBuf>{}(copy));
}

}  // namespace
}  // namespace vorlan::base
