/*
 * Runs the same names through the reference name checker and through `git check-ref-format`, and
 * requires the same verdict. No expected results are written down, so the installed git decides
 * what is valid.
 */
#include "src/git/ref_name.h"

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace vorlan::git {
namespace {

// Every name is judged exactly as `git check-ref-format` judges it.
TEST(RefNameTest, AgreesWithGitCheckRefFormat) {
  // Several names are near misses that must pass beside ones that must not: "x.lock.y" beside
  // "x.lock", "a@b" beside "a@{1}". The one with bytes above 0x7f guards against treating them as
  // control characters.
  const std::string names[] = {
      "refs/quokka/snapshots/head",
      "refs/quokka/snapshots/last-registered",
      "refs/heads/main",
      "refs/heads/a..b",
      "refs/heads/.hidden",
      "refs/heads/x.lock",
      "refs/heads/x.lock.y",
      "refs/heads/x.",
      "refs/heads/a@{1}",
      "refs/heads/a@b",
      "@",
      "HEAD",
      "refs",
      "refs/heads/",
      "/refs/heads/x",
      "refs//heads",
      "refs/heads/sp ace",
      "refs/heads/tab\tx",
      "refs/heads/del\x7f",
      "refs/heads/a~1",
      "refs/heads/a^",
      "refs/heads/a:b",
      "refs/heads/a?",
      "refs/heads/a*",
      "refs/heads/a[",
      "refs/heads/back\\slash",
      "refs/heads/\xc3\xa9t\xc3\xa9",
      "refs/heads/-dash",
      "refs/heads/a/.b",
      "",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    bool git_ok = testing::run({"git", "check-ref-format", name}).status == 0;
    auto ours = check_ref_name(name);
    // error() may be read only when the check refused the name, hence the empty text otherwise.
    EXPECT_EQ(ours.has_value(), git_ok) << (ours ? "" : ours.error()->message());
  }
}

}  // namespace
}  // namespace vorlan::git
