#include "src/base/said_once.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorlan::base {
namespace {

// A failure that lasts is said once for its cause: the same line again says nothing, another
// cause is said, a success forgets, and subjects do not share their memory.
TEST(SaidOnceTest, EachCauseIsSaidOnceUntilTheSubjectSucceeds) {
  const std::string a = "said-once-test a", b = "said-once-test b";
  const struct {
    std::string_view step;
    std::string subject;
    std::string line;  // empty: the subject succeeds
    bool written;
  } steps[] = {
      {"first failure", a, "vorlan: a: x is in the way\n", true},
      {"same cause", a, "vorlan: a: x is in the way\n", false},
      {"same cause, other subject", b, "vorlan: a: x is in the way\n", true},
      {"another cause", a, "vorlan: a: y is in the way\n", true},
      {"the first cause back", a, "vorlan: a: x is in the way\n", true},
      {"success", a, "", false},
      {"the failure after the success", a, "vorlan: a: x is in the way\n", true},
      {"the other subject kept its memory", b, "vorlan: a: x is in the way\n", false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    ::testing::internal::CaptureStderr();
    bool written = false;
    if (s.line.empty()) {
      forget_said(s.subject);
    } else {
      written = say_once(s.subject, s.line);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, s.written);
    EXPECT_EQ(err, s.written ? s.line : "");
  }
  forget_said(a);
  forget_said(b);
}

}  // namespace
}  // namespace vorlan::base
