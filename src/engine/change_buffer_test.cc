/*
 * Drives a buffer directly, with no engine or thread, and checks its paths and flags through the
 * accessors and through what take() returns. The tests cover the matching of rule-file names, the
 * capacity limit, the unlimited case and the way a failed pass gives its paths back. Each buffer
 * is local to its test or table row, so no state carries over.
 */
#include "src/engine/change_buffer.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorlan::engine {
namespace {

RelPathBuf p(std::string_view bytes) { return RelPathBuf::try_from_bstr(bytes).value(); }

// The set iterates in an unspecified order, so its paths are sorted before they are compared with
// a literal list.
std::vector<std::string> sorted(const PathSet& set) {
  std::vector<std::string> out;
  for (const RelPathBuf& path : set) out.push_back(path.str());
  std::sort(out.begin(), out.end());
  return out;
}

// Which recorded paths announce a change of the ignore rules or of the submodule list.
TEST(ChangeBufferTest, FlagsFollowTheRuleFileNames) {
  // The near misses pin exact, case-sensitive matching: ignore files match on the last path
  // component, so "x.gitignore" sets nothing, while ".gitmodules" must be the whole path, so the
  // one under "vendor/" sets nothing.
  const struct {
    std::string_view path;
    bool respect_git;
    bool ignore_changed;
    bool submodules_changed;
  } cases[] = {
      {".quokkaignore", false, true, false},        {"src/.quokkaignore", false, true, false},
      {"src/.quokkaignore", true, true, false},     {"src/.gitignore", true, true, false},
      {"src/.gitignore", false, false, false},      {".gitignore", true, true, false},
      {"x.gitignore", true, false, false},          {".gitignore.bak", true, false, false},
      {".quokkaignore/readme", true, false, false}, {"src/.QUOKKAIGNORE", true, false, false},
      {".gitmodules", true, false, true},           {".gitmodules", false, false, true},
      {"vendor/.gitmodules", true, false, false},   {"src/main.c", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.respect_git ? " respecting git" : ""));
    // Flags stay set until take(), so each row needs its own buffer. One path is far below the
    // capacity of 10, and the size check shows that a rule file is also kept as a path.
    ChangeBuffer buffer(10, c.respect_git);
    buffer.record_canonical(p(c.path));
    EXPECT_EQ(buffer.ignore_source_changed(), c.ignore_changed);
    EXPECT_EQ(buffer.submodules_changed(), c.submodules_changed);
    EXPECT_EQ(buffer.size(), 1u);
  }
}

// The bounded set: duplicates do not count, one distinct path past the capacity empties it, the
// flags are still noted while overflowed, and taking starts collecting again from empty.
TEST(ChangeBufferTest, OverflowsPastItsCapacityUntilTaken) {
  ChangeBuffer buffer(3, true);
  // Five records but three distinct paths: the set is exactly full, which is not yet an overflow.
  for (std::string_view path : {"a", "b", "a", "c", "c"}) buffer.record_canonical(p(path));
  EXPECT_EQ(sorted(buffer.paths()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(buffer.buffer_overflowed());

  buffer.record_canonical(p("d"));
  EXPECT_TRUE(buffer.buffer_overflowed());
  EXPECT_EQ(buffer.size(), 0u);
  // The set is empty again and would have room for "e"; only the overflow flag keeps it out.
  buffer.record_canonical(p("e"));
  buffer.record_canonical(p(".quokkaignore"));
  buffer.record_canonical(p(".gitmodules"));
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_TRUE(buffer.ignore_source_changed());
  EXPECT_TRUE(buffer.submodules_changed());

  PendingChanges taken = buffer.take();
  EXPECT_TRUE(taken.paths.empty());
  EXPECT_TRUE(taken.buffer_overflowed);
  EXPECT_TRUE(taken.ignore_source_changed);
  EXPECT_TRUE(taken.submodules_changed);
  EXPECT_FALSE(buffer.buffer_overflowed());
  EXPECT_FALSE(buffer.ignore_source_changed());
  EXPECT_FALSE(buffer.submodules_changed());

  // Three new paths fit once more, so take() clears the overflow but leaves the capacity at 3.
  for (std::string_view path : {"f", "g", "h"}) buffer.record_canonical(p(path));
  EXPECT_EQ(sorted(buffer.paths()), (std::vector<std::string>{"f", "g", "h"}));
  EXPECT_FALSE(buffer.buffer_overflowed());
}

TEST(ChangeBufferTest, CapacityZeroHasNoLimit) {
  ChangeBuffer buffer(0, true);
  for (int i = 0; i < 1000; ++i) buffer.record_canonical(p("f" + std::to_string(i)));
  EXPECT_EQ(buffer.size(), 1000u);
  EXPECT_FALSE(buffer.buffer_overflowed());
}

// A failed pass records its taken paths again: the paths come back and so do the flags they set.
TEST(ChangeBufferTest, PathsGivenBackRestoreTheirFlags) {
  ChangeBuffer buffer(50000, true);
  buffer.record_canonical(p("a"));
  buffer.record_canonical(p(".gitmodules"));
  PendingChanges taken = buffer.take();
  EXPECT_TRUE(taken.submodules_changed);
  buffer.record_canonical(p("b"));
  // The paths are recorded as copies beside "b", which arrived after the take. Recording
  // ".gitmodules" again is what sets the submodule flag, as the flags in `taken` are not handed
  // back.
  for (const RelPathBuf& path : taken.paths) buffer.record_canonical(path);
  EXPECT_EQ(sorted(buffer.paths()), (std::vector<std::string>{".gitmodules", "a", "b"}));
  EXPECT_TRUE(buffer.submodules_changed());
  EXPECT_FALSE(buffer.ignore_source_changed());
}

}  // namespace
}  // namespace vorlan::engine
