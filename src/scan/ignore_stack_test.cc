#include "src/scan/ignore_stack.h"

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace vorlan::scan {
namespace {

using testing::TempDir;
using testing::write_file;

// What the stack says of `rel`: the state of its parent, or whether the path itself is ignored.
std::string verdict(IgnoreStack& stack, std::string_view rel) {
  switch (stack.parent_ignored(rel)) {
    case ParentState::kPresent:
      return stack.path_ignored(rel, false) ? "ignored" : "kept";
    case ParentState::kIgnored:
      return "parent ignored";
    case ParentState::kMissing:
      return "parent missing";
    case ParentState::kUnreadable:
      return "parent unreadable";
  }
  return "?";
}

// A directory's matcher is kept while the paths stay below it and built anew, reading its rule
// file again, once they have left it. Rule files changed between the calls show which matchers
// were reused: the kept ones still answer from the files as they were.
TEST(IgnoreStackTest, KeepsAncestorsAndRebuildsWhatItLeft) {
  TempDir home, dir;
  const std::string root = dir / "proj";
  testing::make_dirs(root + "/a/b");
  testing::make_dirs(root + "/a/x");
  IgnoreStack stack(root, IgnoreNode::create(root, {}, {.home = home.path()}));

  EXPECT_EQ(verdict(stack, "a/b/c.txt"), "kept");
  write_file(root + "/a/.quokkaignore", "y.txt\n");
  write_file(root + "/a/b/.quokkaignore", "d.txt\n");
  const struct {
    const char* path;
    const char* verdict;
  } steps[] = {
      {"a/b/d.txt", "kept"},     // same parent: the matchers of "a" and "a/b" as first built
      {"a/x/y.txt", "kept"},     // "a/b" left, "a" kept with its old rules, "a/x" entered
      {"a/b/d.txt", "ignored"},  // "a/b" entered again: its rule file as it is now
      {"README.md", "kept"},     // the root's own level: everything above it left
      {"a/x/y.txt", "ignored"},  // "a" entered again
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.path);
    EXPECT_EQ(verdict(stack, s.path), s.verdict);
  }
}

// An ignored directory stops the descent and is not pushed: a sibling below it is tested against
// the root's rules again, not against the rules of the ignored directory.
TEST(IgnoreStackTest, IgnoredDirectoryIsNeverEntered) {
  TempDir home, dir;
  const std::string root = dir / "proj";
  write_file(root + "/.quokkaignore", "a/\n");
  testing::make_dirs(root + "/a/b");
  testing::make_dirs(root + "/a/zz");
  // Were "a" entered, this whitelist would re-include what lies below it.
  write_file(root + "/a/.quokkaignore", "!*\n");
  IgnoreStack stack(root, IgnoreNode::create(root, {}, {.home = home.path()}));
  for (const char* p : {"a/b/c.txt", "a/b/e.txt", "a/zz/f", "a/g"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(verdict(stack, p), "parent ignored");
  }
  EXPECT_EQ(verdict(stack, "b.txt"), "kept");
}

// A directory on the way that is a link or a file hides everything below it; the link is never
// followed to a place where the path would exist. One that cannot be examined is entered all the
// same, so that the rules below it still apply.
TEST(IgnoreStackTest, DirectoriesThatAreNoLongerDirectories) {
  TempDir home, dir, outside;
  const std::string root = dir / "proj";
  write_file(outside / "d/f", "f");
  write_file(root + "/file", "f");
  testing::make_dirs(root + "/real/sub");
  ASSERT_EQ(::symlink(outside.path().c_str(), (root + "/real/link").c_str()), 0);
  IgnoreStack stack(root, IgnoreNode::create(root, {}, {.home = home.path()}));
  const std::string too_long(300, 'n');  // a name the system refuses to look up
  const struct {
    std::string path;
    const char* verdict;
  } cases[] = {
      {"real/sub/f", "kept"},
      {too_long + "/a/f", "parent unreadable"},
      {too_long + "/a/f.zip", "parent unreadable"},  // the path itself is left to the caller
      {too_long + "/a/.git/f", "parent ignored"},
      {too_long + "/g", "parent unreadable"},
      {"real/link/d/f", "parent missing"},
      {"file/x", "parent missing"},
      {"gone/x/y", "parent missing"},
      {"real/sub/g", "kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.size() > 100 ? "(too long)" + c.path.substr(300) : c.path);
    EXPECT_EQ(verdict(stack, c.path), c.verdict);
  }
}

}  // namespace
}  // namespace vorlan::scan
