/*
 * Checks what UploadCredentials::try_from accepts, refuses and stores. A table covers the token
 * and the syntax of names and values, a loop goes through the managed names, and the remaining
 * tests look at merging and at the limit on the number of headers.
 */
#include "src/upload/upload_credentials.h"

#include <gtest/gtest.h>

#include "src/upload/managed_headers.h"

namespace vorlan::upload {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(UploadCredentialsTest, AcceptsAndRefuses) {
  // A refused row breaks one rule, so a failure points at that rule. The NUL row gives its length,
  // because a string built from the bare literal would end before the NUL.
  const struct {
    std::string_view name;
    std::string token;
    Headers headers;
    bool accepted;
  } cases[] = {
      {"plain", "t", {{"x-editor", "1"}}, true},
      {"tab in value", "t", {{"x-editor", "a\tb"}}, true},
      {"high bytes in value", "t", {{"x-editor", "caf\xc3\xa9"}}, true},
      {"empty value", "t", {{"x-editor", ""}}, true},
      {"token characters", "t", {{"!#$%&'*+-.^_`|~09az", "v"}}, true},
      {"empty token", "", {{"x-editor", "1"}}, false},
      {"no headers", "t", {}, false},
      {"line feed in value", "t", {{"x-editor", "a\nb"}}, false},
      {"carriage return in value", "t", {{"x-editor", "a\rb"}}, false},
      {"DEL in value", "t", {{"x-editor", "a\x7f"}}, false},
      {"NUL in value", "t", {{"x-editor", std::string("a\0b", 3)}}, false},
      {"empty name", "t", {{"", "v"}}, false},
      {"space in name", "t", {{"x editor", "v"}}, false},
      {"colon in name", "t", {{"x:editor", "v"}}, false},
      {"non-ASCII name", "t", {{"x-\xc3\xa9", "v"}}, false},
      {"authorization", "t", {{"x-editor", "1"}, {"authorization", "Bearer x"}}, false},
      {"Authorization", "t", {{"Authorization", "Bearer x"}}, false},
      {"X-Request-Id", "t", {{"X-Request-Id", "r"}}, false},
      {"rate limit header", "t", {{"X-Quokka-Codebase-Snapshot-Rate-Limit", "5"}}, false},
      {"host", "t", {{"HOST", "h"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UploadCredentials::try_from(c.token, c.headers).has_value(), c.accepted);
  }
}

// Every managed name is refused in any letter case, and every other name passes.
TEST(UploadCredentialsTest, RefusesEveryManagedNameInAnyCase) {
  for (std::string_view managed : kManagedHeaderNames) {
    SCOPED_TRACE(managed);
    std::string upper(managed);
    // std::toupper is undefined for negative values other than EOF, hence the cast.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(UploadCredentials::try_from("t", {{std::string(managed), "v"}}).has_value());
    EXPECT_FALSE(UploadCredentials::try_from("t", {{upper, "v"}}).has_value());
    // With "x-" in front the name is no longer a managed one, which shows that the whole name is
    // compared and not its ending.
    EXPECT_TRUE(UploadCredentials::try_from("t", {{"x-" + std::string(managed), "v"}}).has_value());
  }
}

// Three headers go in and two come out: the third is the first in other letters, so it replaces
// "1.2" with "1.3" and the entry stays ahead of x-trace.
TEST(UploadCredentialsTest, StoresNamesLowerCaseOnceEach) {
  auto creds = UploadCredentials::try_from(
      "tok", {{"X-Editor-Version", "1.2"}, {"x-trace", "a"}, {"x-EDITOR-version", "1.3"}});
  ASSERT_TRUE(creds.has_value());
  EXPECT_EQ(creds->auth_token, "tok");
  EXPECT_EQ(creds->headers, (Headers{{"x-editor-version", "1.3"}, {"x-trace", "a"}}));
}

// Tests both sides of the limit: exactly kMaxHeaders distinct names pass, and one more is refused.
TEST(UploadCredentialsTest, RefusesMoreHeadersThanTheContainerHolds) {
  Headers many;
  for (size_t i = 0; i < UploadCredentials::kMaxHeaders; ++i) {
    many.emplace_back("x-h" + std::to_string(i), "v");
  }
  EXPECT_TRUE(UploadCredentials::try_from("t", many).has_value());
  many.emplace_back("x-one-more", "v");
  EXPECT_FALSE(UploadCredentials::try_from("t", many).has_value());
}

}  // namespace
}  // namespace vorlan::upload
