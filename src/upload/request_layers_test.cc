/*
 * Runs the layers on requests built by hand and looks at what is left in them, with no transport
 * behind. The tests go from the text of a rate header to its frames, then to the refusal of
 * managed names, the authorisation value and the replacing of headers, and end with the timeout
 * and rate header planned for a chunk call. Expected numbers are literals, so a changed bound or
 * factor fails here.
 */
#include "src/upload/request_layers.h"

#include <gtest/gtest.h>

#include <set>

#include "src/upload/client.h"
#include "src/upload/connect_unary.h"
#include "src/upload/request_headers.h"
#include "src/upload/text_checks_test.h"

namespace vorlan::upload {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The rate a header names and the frames it gives: 50 ms worth of data per frame, within 1 KiB
// and 64 KiB.
TEST(RequestLayersTest, RateHeaderGivesFrames) {
  // 2048 gives 2048 * 50 / 1000 = 102 bytes, raised to 1024, which take 500 ms. 20480 and 1310720
  // land exactly on the bounds 1024 and 65536, and so keep 50 ms. The largest uint64 saturates the
  // product, and its interval comes to 0 ns before the floor of 1 ns applies.
  const struct {
    std::string value;
    uint64_t chunk;
    nanoseconds interval;
  } paced[] = {
      {"+2048", 1024, milliseconds(500)},
      {"20480", 1024, milliseconds(50)},
      {"100000", 5000, milliseconds(50)},
      {"1310720", 65536, milliseconds(50)},
      {"10000000", 65536, nanoseconds(6'553'600)},
      {"1", 1024, seconds(1024)},
      {"18446744073709551615", 65536, nanoseconds(1)},
  };
  for (const auto& c : paced) {
    SCOPED_TRACE(c.value);
    HttpRequest request;
    // The mixed-case header stands first and counts. The 7 behind it would give 1024 bytes every
    // 146 s, which no row expects, and both must be gone afterwards.
    request.headers = {{"content-type", "application/proto"},
                       {"X-Quokka-Codebase-Snapshot-Rate-Limit", c.value},
                       {"x-quokka-codebase-snapshot-rate-limit", "7"}};
    apply_rate_limit_layer(request);
    ASSERT_TRUE(request.pacing.has_value());
    EXPECT_EQ(request.pacing->chunk, c.chunk);
    EXPECT_EQ(request.pacing->interval, c.interval);
    EXPECT_EQ(request.headers, (std::vector<HeaderField>{{"content-type", "application/proto"}}));
  }
  // 64 MiB at 100,000 bytes per second: 13,422 frames.
  Pacing p = pacing_for_rate(100'000);
  // Rounded up: 67,108,864 / 5000 is 13,421.77, and the part frame at the end counts as one.
  EXPECT_EQ((67'108'864 + p.chunk - 1) / p.chunk, 13'422u);

  // None of these names a rate, yet the header still has to go. 18446744073709551616 is 2^64, one
  // past the largest value; "++1" fails because a single sign is taken off, and "+" leaves no
  // digit.
  for (std::string value :
       {"0", "", "-1", "12a", " 12", "+", "18446744073709551616", "1\n", "++1", "1 "}) {
    SCOPED_TRACE(value);
    HttpRequest request;
    request.headers = {{"x-quokka-codebase-snapshot-rate-limit", value}};
    apply_rate_limit_layer(request);
    EXPECT_FALSE(request.pacing.has_value());
    EXPECT_TRUE(request.headers.empty());
  }
}

// Every managed name, in any letter case, is refused with the first one in insertion order
// named in lower case; other names pass.
TEST(RequestLayersTest, RequestHeadersRefuseManagedNames) {
  ASSERT_EQ(RequestHeaders::MANAGED_NAMES.size(), 19u);
  const std::vector<std::string> managed = {"Authorization",
                                            "CONTENT-TYPE",
                                            "Content-Length",
                                            "content-Encoding",
                                            "Accept-Encoding",
                                            "Transfer-Encoding",
                                            "TE",
                                            "Trailer",
                                            "Upgrade",
                                            "Connection",
                                            "Keep-Alive",
                                            "Proxy-Authenticate",
                                            "Proxy-Authorization",
                                            "Host",
                                            "User-Agent",
                                            "Cookie",
                                            "Set-Cookie",
                                            "X-Request-Id",
                                            "X-Quokka-Codebase-Snapshot-Rate-Limit"};
  std::set<std::string> seen;
  for (const std::string& name : managed) {
    SCOPED_TRACE(name);
    std::string lower = name;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    seen.insert(lower);
    // The name under test stands between an unmanaged and a managed one, so the error shows that
    // the scan passes the first and stops at the second.
    HeaderList headers = {{"x-editor", "1"}, {name, "v"}, {"X-Request-ID", "second"}};
    auto refused = RequestHeaders::create(headers);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              RpcError::invalid_config("RequestHeaders rejects managed header `" + lower +
                                       "`; see `RequestHeaders::MANAGED_NAMES` for the full list"));
    EXPECT_FALSE(RequestHeaders::validate_no_managed(headers).has_value());
  }
  // Ties the table above to the list: a name added, dropped or changed on one side alone fails
  // here.
  EXPECT_EQ(seen, std::set<std::string>(RequestHeaders::MANAGED_NAMES.begin(),
                                        RequestHeaders::MANAGED_NAMES.end()));
  // Names alone are checked, so the tab in a value passes; connect-timeout-ms is not managed,
  // though the Connect exchange sets it too.
  auto accepted =
      RequestHeaders::create({{"X-Editor", "1"}, {"connect-timeout-ms", "5"}, {"x-tab", "a\tb"}});
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->slot()->load()->size(), 3u);
}

// The NUL case gives its length, or the token would end at "a". The bytes c3 a9 lie above 0x7F and
// are kept. An empty token gives the same value as a refused one.
TEST(RequestLayersTest, AuthorisationValue) {
  const struct {
    std::string token, value;
  } cases[] = {
      {"t", "Bearer t"},
      {"a\tb", "Bearer a\tb"},
      {"a\nb", "Bearer "},
      {"a\rb", "Bearer "},
      {std::string("a\0b", 3), "Bearer "},
      {"a\x7f", "Bearer "},
      {"caf\xc3\xa9", "Bearer caf\xc3\xa9"},
      {"", "Bearer "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(auth::build_header(c.token), c.value);
  }
}

// The layers set what they own, replacing any value under the same name in any letter case.
TEST(RequestLayersTest, LayersReplaceByName) {
  HttpRequest request;
  request.headers = {
      {"Connect-Timeout-Ms", "30000"}, {"X-Request-Id", "old"}, {"Authorization", "old"}};
  apply_header_layer(request, {{"connect-timeout-ms", "5"}, {"x-editor", "1"}});
  apply_auth_layer(request, "Bearer t");
  std::map<std::string, std::string> by_name;
  for (auto& [name, value] : request.headers) {
    EXPECT_TRUE(by_name.emplace(name, value).second) << name << " twice";
  }
  EXPECT_EQ(by_name["connect-timeout-ms"], "5");
  EXPECT_EQ(by_name["x-editor"], "1");
  EXPECT_EQ(by_name["authorization"], "Bearer t");
  EXPECT_TRUE(testing_support::is_lower_uuid4(by_name["x-request-id"])) << by_name["x-request-id"];
  std::set<std::string> ids;
  // 122 of the 128 bits are random, so a repeat among 1000 ids would point to a broken generator.
  for (int i = 0; i < 1000; ++i) ids.insert(new_request_id());
  EXPECT_EQ(ids.size(), 1000u);
}

// A chunk call's timeout and rate header, from the throttle, the limit and the chunk length.
TEST(RequestLayersTest, ChunkCallPlan) {
  // Without a limit the expected timeouts fit length / 50 in ms, cut to a whole number and at
  // least 60000: 67,108,864 / 50 = 1,342,177.28. With a limit they fit three times the time the
  // chunk takes at that rate: 67,108,864 / 100,000 is 671.08864 s, which tripled and cut is
  // 2013265 ms.
  const struct {
    std::string name;
    bool throttle;
    uint64_t limit, length;
    std::optional<std::string> timeout_ms, header;
  } cases[] = {
      {"unlimited, small", true, 0, 3'000'000, "60000", std::nullopt},
      {"unlimited, just over", true, 0, 3'000'050, "60001", std::nullopt},
      {"unlimited, 64 MiB", true, 0, 67'108'864, "1342177", std::nullopt},
      {"limited, 64 MiB", true, 100'000, 67'108'864, "2013265", "100000"},
      {"limited, small", true, 78'643, 40'960, "60000", "78643"},
      {"no throttle", false, 0, 67'108'864, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkCallPlan plan = chunk_call_plan(c.throttle, c.limit, c.length);
    EXPECT_EQ(plan.rate_limit_header, c.header);
    if (c.timeout_ms) {
      ASSERT_TRUE(plan.timeout.has_value());
      EXPECT_EQ(connect_timeout_ms(*plan.timeout), *c.timeout_ms);
    } else {
      EXPECT_FALSE(plan.timeout.has_value());
    }
  }
}

}  // namespace
}  // namespace vorlan::upload
