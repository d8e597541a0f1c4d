/*
 * Checks the error values of rule parsing from two sides: the exact text each kind renders, and
 * how a builder gathers them. The tables build errors through the public factories, nesting them
 * as production code does, and compare the result with a literal. The builder tests then show
 * which errors are dropped on the way in and how the rest come out as one optional error.
 */
#include "src/ignore/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace vorlan::ignore {
namespace {

// The errno must stay ENOENT, because Texts spells out its message with "os error 2".
IgnoreError io() { return IgnoreError::io(base::IoError::from_errno(ENOENT)); }
IgnoreError bad_glob() { return IgnoreError::glob("[abc", "unclosed character class"); }

TEST(IgnoreErrorTest, Texts) {
  const std::string kNoEnt = "No such file or directory (os error 2)";
  const struct {
    std::string_view name;
    IgnoreError err;
    std::string text;
  } cases[] = {
      {"rule file line", IgnoreError::tagged(bad_glob(), "/w/.gitignore", 3),
       "/w/.gitignore: line 3: error parsing glob '[abc': unclosed character class"},
      {"no path: line layer only", IgnoreError::tagged(bad_glob(), "", 7),
       "line 7: error parsing glob '[abc': unclosed character class"},
      {"depth is not shown", IgnoreError::with_depth(IgnoreError::with_path(io(), "/w/x"), 2),
       "/w/x: " + kNoEnt},
      {"glob without pattern", IgnoreError::glob(std::nullopt, "too large"), "too large"},
      {"loop: child first", IgnoreError::loop("/w/a", "/w/a/b/link"),
       "File system loop found: /w/a/b/link points to an ancestor /w/a"},
      {"invalid UTF-8 path shown lossily", IgnoreError::with_path(io(), "a\xff"),
       "a\xEF\xBF\xBD: " + kNoEnt},
      {"partial: one per line",
       IgnoreError::partial({IgnoreError::tagged(bad_glob(), "f", 1), io()}),
       "f: line 1: error parsing glob '[abc': unclosed character class\n" + kNoEnt},
      {"empty partial", IgnoreError::partial({}), ""},
      {"file type", IgnoreError::unrecognized_file_type("foo"), "unrecognized file type: foo"},
      {"definition", IgnoreError::invalid_definition(),
       "invalid definition (format is type:glob, e.g., html:*.html)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.message(), c.text);
  }
  // The debug form shows the nesting that message() flattens: the path is outermost, then the line
  // number, then the glob error.
  EXPECT_EQ(IgnoreError::tagged(bad_glob(), "f", 3).debug(),
            "WithPath { path: \"f\", err: WithLineNumber { line: 3, err: Glob { glob: "
            "Some(\"[abc\"), err: \"unclosed character class\" } } }");
}

// Single I/O errors (missing or unreadable rule files) are dropped; everything else is kept.
TEST(IgnoreErrorTest, MaybePushIgnoreIoKeepsOnlyRealFaults) {
  const struct {
    std::string_view name;
    IgnoreError err;
    bool kept;
  } cases[] = {
      {"io", io(), false},
      {"path around io", IgnoreError::with_path(io(), "p"), false},
      {"line around path around io",
       IgnoreError::with_line_number(IgnoreError::with_path(io(), "p"), 1), false},
      {"depth around io", IgnoreError::with_depth(io(), 1), false},
      {"partial of one io", IgnoreError::partial({io()}), false},
      {"partial of two io", IgnoreError::partial({io(), io()}), true},
      {"empty partial", IgnoreError::partial({}), true},
      {"glob", bad_glob(), true},
      {"tagged glob", IgnoreError::tagged(bad_glob(), "p", 2), true},
      {"loop", IgnoreError::loop("a", "b"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh builder per row makes empty() speak for that row's error alone.
    PartialErrorBuilder b;
    b.maybe_push_ignore_io(c.err);
    EXPECT_EQ(!b.empty(), c.kept);
  }
}

// No errors give no value, one error comes back as itself, and two are wrapped in a partial whose
// message has one line for each, in the order pushed.
TEST(IgnoreErrorTest, IntoErrorOptionUnwrapsASingleError) {
  EXPECT_FALSE(PartialErrorBuilder().into_error_option().has_value());

  PartialErrorBuilder one;
  one.push(bad_glob());
  auto single = std::move(one).into_error_option();
  // ASSERT rather than EXPECT, since the next line dereferences the optional.
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->kind(), IgnoreError::Kind::kGlob);

  PartialErrorBuilder two;
  two.push(bad_glob());
  two.push(IgnoreError::glob("x{", "unclosed"));
  auto both = std::move(two).into_error_option();
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->kind(), IgnoreError::Kind::kPartial);
  EXPECT_EQ(both->message(),
            "error parsing glob '[abc': unclosed character class\nerror parsing glob 'x{': "
            "unclosed");
}

}  // namespace
}  // namespace vorlan::ignore
