/*
 * Checks the path helpers against tables of paths and expected results, each row traced by its
 * path so that a failure names its case. No row needs a file to exist, as the helpers work on text
 * alone.
 */
#include "src/server/byte_path.h"

#include <gtest/gtest.h>

namespace vorlan::server::byte_path {
namespace {

TEST(BytePathTest, Components) {
  const struct {
    std::string_view path;
    std::vector<std::string_view> parts;
    std::string rebuilt;
  } cases[] = {
      {"/", {}, "/"},
      {"", {}, ""},
      {"/a/b", {"a", "b"}, "/a/b"},
      {"/a//b/", {"a", "b"}, "/a/b"},
      {"/a/./b/.", {"a", "b"}, "/a/b"},
      {"/a/../b", {"a", "..", "b"}, "/a/../b"},
      {"a/b", {"a", "b"}, "a/b"},
      {"/x y/\xc3\xa9", {"x y", "\xc3\xa9"}, "/x y/\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(components(c.path), c.parts);
    EXPECT_EQ(rebuild(c.path), c.rebuilt);
  }
  EXPECT_TRUE(has_dot_dot("/a/../b"));
  EXPECT_TRUE(has_dot_dot("/a/.."));
  // Only a component that is exactly ".." counts, not dots that begin or end a longer name.
  EXPECT_FALSE(has_dot_dot("/a/..b/c.."));
}

// Since ".." is compared like any other component, "/a/../b" lies below "/a" and not below "/b".
TEST(BytePathTest, StartsWithComparesWholeComponents) {
  const struct {
    std::string_view path, prefix;
    bool starts;
  } cases[] = {
      {"/a/b", "/a", true},    {"/a/b", "/a/", true},     {"/a/b", "/a/b", true},
      {"/a/b/", "/a/b", true}, {"/a//b", "/a/./b", true}, {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},   {"/a/b", "/", true},       {"/", "/", true},
      {"a/b", "/a", false},    {"/a/b", "a", false},      {"/a/../b", "/b", false},
      {"/a/../b", "/a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::string(c.prefix));
    EXPECT_EQ(starts_with(c.path, c.prefix), c.starts);
  }
}

// The table tells an empty parent from none: "a" has the parent "", while "" has no parent. For
// "/a/.." the last component is dropped unresolved, giving "/a", yet it is no file name.
TEST(BytePathTest, ParentAndFileName) {
  const struct {
    std::string_view path;
    std::optional<std::string> parent;
    std::optional<std::string_view> name;
  } cases[] = {
      {"/a/b", "/a", "b"},
      {"/a/b/", "/a", "b"},
      {"/a", "/", "a"},
      {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"/a/..", "/a", std::nullopt},
      {"/a/b/.", "/a", "b"},
      {"a", "", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parent(c.path), c.parent);
    EXPECT_EQ(file_name(c.path), c.name);
  }
}

}  // namespace
}  // namespace vorlan::server::byte_path
