/*
 * Checks parse_url and Url::href against a JSON table of recorded results, then against a few
 * hand-picked refusals and one URL taken apart into its fields. The table test feeds each accepted
 * href back through the parser, so parser and serialiser are tested as a pair. The hand-picked
 * cases pin the error code of refusals, which the table does not record.
 */
#include "src/server/url.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/testing.h"

namespace vorlan::server {
namespace {

// The table holds what Node's URL made of each input (tools/make_url_table.mjs). We accept
// exactly the "http:" and "https:" URLs Node accepts, serialised as Node serialises them; rows
// marked "unicodeHost" are the documented exception and must be refused.
TEST(UrlTest, AgreesWithNodeTable) {
  std::ifstream file(testing::fixtures_dir() + "/url/backend_urls.json", std::ios::binary);
  ASSERT_TRUE(file) << "missing URL table";
  std::stringstream text;
  text << file.rdbuf();
  nlohmann::json table = nlohmann::json::parse(text.str());
  // A table cut short would otherwise let the loop pass with little or nothing compared.
  ASSERT_GT(table.size(), 150u);
  size_t accepted = 0;
  for (const nlohmann::json& row : table) {
    const std::string input = row.at("input").get<std::string>();
    SCOPED_TRACE(row.dump());
    Result<Url, UrlError> ours = parse_url(input);
    const bool node_accepts = row.at("href").is_string() &&
                              (row.at("protocol") == "http:" || row.at("protocol") == "https:");
    if (row.value("unicodeHost", false)) {
      ASSERT_FALSE(ours.has_value()) << ours->href();
      // The reason is pinned only where Node accepts the URL; an input that Node refuses too may
      // fail here for another fault.
      if (node_accepts) {
        EXPECT_EQ(ours.error(), UrlError::kNonAsciiHost);
      }
      continue;
    }
    EXPECT_EQ(ours.has_value(), node_accepts) << (ours ? ours->href() : "refused");
    // A disagreement was reported just above; going on would dereference an empty result.
    if (!node_accepts || !ours) continue;
    ++accepted;
    EXPECT_EQ(ours->href(), row.at("href").get<std::string>());
    // The serialisation is a fixed point.
    Result<Url, UrlError> again = parse_url(ours->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *ours);
  }
  EXPECT_GT(accepted, 80u);
}

TEST(UrlTest, TellsWhyItRefuses) {
  // 65536 is one more than a 16-bit port holds. The last literal is split because a hex escape
  // takes every hex digit after it, so the "c" of "cher" would join "\xbc".
  const struct {
    std::string_view input;
    UrlError error;
  } cases[] = {
      {"example.com", UrlError::kNoScheme},
      {"/relative", UrlError::kNoScheme},
      {"", UrlError::kNoScheme},
      {"1http://x/", UrlError::kNoScheme},
      {"file:///x", UrlError::kUnsupportedScheme},
      {"ftp://x/", UrlError::kUnsupportedScheme},
      {"ws://x/", UrlError::kUnsupportedScheme},
      {"HTTPX://x/", UrlError::kUnsupportedScheme},
      {"http://", UrlError::kInvalid},
      {"http://h:65536/", UrlError::kInvalid},
      {"http://[1::2::3]/", UrlError::kInvalid},
      {"http://b\xc3\xbc"
       "cher.example/",
       UrlError::kNonAsciiHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Result<Url, UrlError> url = parse_url(c.input);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error(), c.error);
  }
}

// The scheme is lower-cased, 8443 stays because it is not the https default, and ".." removes "a",
// which leaves the single segment "b".
TEST(UrlTest, KeepsTheParts) {
  Result<Url, UrlError> url = parse_url("HTTPS://u:p@[::1]:8443/a/../b?q#f");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(*url, (Url{"https", "u", "p", "[::1]", 8443, {"b"}, "q", "f"}));
}

}  // namespace
}  // namespace vorlan::server
