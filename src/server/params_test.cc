/*
 * Checks the params decoders against tables of JSON texts, and the decoded values in separate
 * assertions. Tables go through check, which parses a text, hands it to a decoder wrapped by
 * outcome and compares the resulting code; the initialize table has its own loop because its texts
 * are built at run time. The tests share no mutable state and do not depend on their order.
 */
#include "src/server/params.h"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vorlan::server {
namespace {

using json = nlohmann::json;
using manager::CodebaseKind;
using manager::SnapshotReason;

constexpr std::optional<ParamsError> kOk = std::nullopt;
constexpr auto kParams = ParamsError::kInvalidParams;
constexpr auto kConfig = ParamsError::kInvalidConfiguration;
constexpr auto kCodebases = ParamsError::kInvalidCodebases;

// Drops the decoded value, so decoders with different result types fit the one function type that
// check takes.
template <typename R>
std::optional<ParamsError> outcome(const R& r) {
  if (r) return std::nullopt;
  return r.error();
}

// params is a view, so rows must point at text that outlives the check call, as string literals
// do. Strings returned by init would not, unless stored first.
struct Case {
  std::string_view params;
  std::optional<ParamsError> expected;
};

// A mismatch does not stop the loop, and the trace names the method and row. Rows must be valid
// JSON, since json::parse throws on malformed text before the decoder runs.
void check(std::string_view method, std::function<std::optional<ParamsError>(const json&)> parse,
           std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(method) + " " + std::string(c.params));
    EXPECT_EQ(parse(json::parse(c.params)), c.expected);
  }
}

// Emptiness alone is not enough: null counts as empty in nlohmann JSON, yet it must be refused
// because it is neither array nor object.
TEST(ParamsTest, EmptyParams) {
  check("ping", [](const json& p) { return outcome(parse_empty_params(p)); },
        {{"[]", kOk},
         {"{}", kOk},
         {"null", kParams},
         {"[1]", kParams},
         {R"({"a":1})", kParams},
         {"0", kParams},
         {R"("x")", kParams},
         {"false", kParams}});
}

// Three of the four required fields, without braces; environment is left out so that rows can
// supply it.
constexpr std::string_view kInit =
    R"("authId":"a","codebaseUuidStatePath":"/s/state.json","snapshotsBaseDir":"/b")";

// extra must start with a comma or be empty. init("") gives valid JSON that lacks environment,
// which is the missing-field row.
std::string init(std::string_view extra) {
  return "{" + std::string(kInit) + std::string(extra) + "}";
}

// Separates shape from meaning: 256 does not fit a byte and gives kInvalidParams, while 255 fits
// but lies outside 1 to 3 and gives kInvalidConfiguration. Environment 0 paired with backendUrl 5
// pins that the type error wins.
TEST(ParamsTest, Initialize) {
  auto parse = [](const json& p) { return outcome(parse_initialize_params(p)); };
  const std::string cases_text[][2] = {
      {init(R"(,"environment":1)"), "ok"},
      {init(R"(,"environment":3,"backendUrl":null)"), "ok"},
      {init(R"(,"environment":2,"backendUrl":"HTTPS://H/")"), "ok"},
      {R"(["a","/s","/b",1])", "ok"},
      {R"(["a","/s","/b",1,null])", "ok"},
      {R"(["a","/s","/b",1,"http://h"])", "ok"},
      {R"(["a","/s","/b",1,null,null])", "params"},
      {R"(["a","/s","/b"])", "params"},
      {"null", "params"},
      {"[]", "params"},
      {"{}", "params"},
      {init(""), "params"},
      {init(R"(,"environment":1,"force":true)"), "params"},
      {R"({"authid":"a","codebaseUuidStatePath":"/s","snapshotsBaseDir":"/b","environment":1})",
       "params"},
      {init(R"(,"environment":256)"), "params"},
      {init(R"(,"environment":-1)"), "params"},
      {init(R"(,"environment":-0)"), "params"},
      {init(R"(,"environment":1.0)"), "params"},
      {init(R"(,"environment":1e0)"), "params"},
      {init(R"(,"environment":"1")"), "params"},
      {init(R"(,"environment":1,"backendUrl":5)"), "params"},
      {init(R"(,"environment":0,"backendUrl":5)"), "params"},
      {R"({"authId":1,"codebaseUuidStatePath":"/s","snapshotsBaseDir":"/b","environment":1})",
       "params"},
      {init(R"(,"environment":0)"), "config"},
      {init(R"(,"environment":4)"), "config"},
      {init(R"(,"environment":255)"), "config"},
      {init(R"(,"environment":1,"backendUrl":"example.com")"), "config"},
      {init(R"(,"environment":1,"backendUrl":"file:///x")"), "config"},
      {init(R"(,"environment":1,"backendUrl":"ftp://h/")"), "config"},
      {init(R"(,"environment":1,"backendUrl":"ws://h/")"), "config"},
      {init(R"(,"environment":1,"backendUrl":"http://")"), "config"},
      {init(R"(,"environment":1,"backendUrl":"")"), "config"},
      // A NUL, raw or percent-encoded, is no host.
      {init(R"(,"environment":1,"backendUrl":"http://h\u0000x/")"), "config"},
      {init(R"(,"environment":1,"backendUrl":"http://h%00x/")"), "config"},
  };
  for (const auto& c : cases_text) {
    SCOPED_TRACE(c[0]);
    // Any label other than ok or params counts as config, so a new row needs its label spelt
    // exactly.
    std::optional<ParamsError> want = c[1] == "ok"       ? kOk
                                      : c[1] == "params" ? std::optional(kParams)
                                                         : std::optional(kConfig);
    EXPECT_EQ(parse(json::parse(c[0])), want);
  }
}

TEST(ParamsTest, InitializeKeepsTheFieldsAndTheNormalisedUrl) {
  // One URL exercises several normalisations: outer spaces trimmed, scheme and host lowered,
  // default port 443 dropped, and /v1/../x resolved to /x.
  auto config = parse_initialize_params(
      json::parse(init(R"(,"environment":2,"backendUrl":" HTTPS://Api.Example:443/v1/../x ")")));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(*config, (SnapshotServiceConfig{"a", "/s/state.json", "/b", 2,
                                            std::string("https://api.example/x")}));
  config = parse_initialize_params(json::parse(R"(["a","/s","/b",3])"));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(*config, (SnapshotServiceConfig{"a", "/s", "/b", 3, std::nullopt}));
  // A NUL in the path never reaches the wire as such.
  config = parse_initialize_params(json::parse(R"(["a","/s","/b",1,"http://h/a\u0000b"])"));
  ASSERT_TRUE(config.has_value());
  // Unlike in a host, where it is refused, a NUL in the path is accepted and serialised as the
  // three characters %00.
  EXPECT_EQ(config->backend_url, "http://h/a%00b");
}

// A codebase is itself a record, so both forms may mix within one list. In [[["/x",1]]] the outer
// array is the params record, the next one the codebases list, and the innermost holds path and
// kind.
TEST(ParamsTest, ApplyCodebaseSpecs) {
  check("apply_codebase_specs",
        [](const json& p) { return outcome(parse_apply_codebase_specs_params(p)); },
        {{R"({"codebases":[]})", kOk},
         {R"([[]])", kOk},
         {R"([[["/x",1]]])", kOk},
         {R"({"codebases":[{"path":"/x","kind":0},["/y",11]]})", kOk},
         {"null", kParams},
         {R"({"codebases":null})", kParams},
         {R"({"codebases":{}})", kParams},
         {R"({"Codebases":[]})", kParams},
         {R"({"codebases":[{"path":"/x"}]})", kParams},
         {R"({"codebases":[{"path":"/x","kind":1,"extra":0}]})", kParams},
         {R"({"codebases":[["/x"]]})", kParams},
         {R"({"codebases":[["/x",1,2]]})", kParams},
         {R"({"codebases":[["/x",256]]})", kParams},
         {R"({"codebases":[["/x",-1]]})", kParams},
         {R"({"codebases":[[1,1]]})", kParams},
         // A decoding failure anywhere wins over a kind that does not exist.
         {R"({"codebases":[["/x",2],["/y","1"]]})", kParams},
         {R"({"codebases":[["/x",1],["/y",2]]})", kCodebases},
         {R"({"codebases":[["/x",4],["/y",1]]})", kCodebases},
         {R"({"codebases":[["/x",12]]})", kCodebases},
         {R"({"codebases":[["/x",255]]})", kCodebases}});
  auto desired = parse_apply_codebase_specs_params(
      json::parse(R"({"codebases":[{"kind":5,"path":"/x"},["/y",10]]})"));
  ASSERT_TRUE(desired.has_value());
  EXPECT_EQ(*desired, (std::vector<DesiredCodebase>{{"/x", CodebaseKind::kKind5},
                                                    {"/y", CodebaseKind::kTeachWorkspace}}));
}

// The reason may itself be an object or an array. Unlike the params record, a reason object
// tolerates an extra key, such as other.
TEST(ParamsTest, Snapshot) {
  check("snapshot", [](const json& p) { return outcome(parse_snapshot_params(p)); },
        {{R"({"reason":{"type":"MANUAL"}})", kOk},
         {R"([{"type":"MANUAL","requestId":"r"}])", kOk},
         {R"({"reason":["AGENT_REQUEST_START","r"]})", kOk},
         {R"({"reason":{"type":"AGENT_REQUEST_END","requestId":"r","other":1}})", kOk},
         {"null", kParams},
         {"{}", kParams},
         {R"({"reason":{"type":"MANUAL"},"force":true})", kParams},
         {R"({"Reason":{"type":"MANUAL"}})", kParams},
         {R"({"reason":{"type":"manual"}})", kParams},
         {R"({"reason":{"type":"AGENT_REQUEST_END"}})", kParams},
         {R"({"reason":["MANUAL","x"]})", kParams},
         {R"({"reason":"MANUAL"})", kParams},
         {R"([{"type":"MANUAL"},1])", kParams}});
  auto reason = parse_snapshot_params(
      json::parse(R"({"reason":{"type":"AGENT_REQUEST_END","requestId":"q\"\\\t\u00e9"}})"));
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(*reason, SnapshotReason::agent_request_end("q\"\\\t\xc3\xa9"));
}

// Some rows fail in the decoder, such as a numeric header value or an array of headers. Others
// decode and are then refused by UploadCredentials::try_from, such as an empty token, an empty
// header set or an authorization header. Both give kInvalidParams. A tab within a value is
// allowed, a line feed is not.
TEST(ParamsTest, TriggerUpload) {
  check("trigger_upload", [](const json& p) { return outcome(parse_trigger_upload_params(p)); },
        {{R"({"authToken":"t","requestHeaders":{"X-Editor":"1"}})", kOk},
         {R"(["t",{"x-a":"a\tb"}])", kOk},
         {"null", kParams},
         {R"({"authToken":"t"})", kParams},
         {R"(["t"])", kParams},
         {R"({"authToken":"t","requestHeaders":{}})", kParams},
         {R"({"authToken":"","requestHeaders":{"x-a":"1"}})", kParams},
         {R"({"authToken":"t","requestHeaders":{"authorization":"b"}})", kParams},
         {R"({"authToken":"t","requestHeaders":{"X-Request-Id":"r"}})", kParams},
         {R"({"authToken":"t","requestHeaders":{"x-a":"a\nb"}})", kParams},
         {R"({"authToken":"t","requestHeaders":{"x-a":"a\u007f"}})", kParams},
         // A NUL in a header never reaches the wire; one in the token is the bare "Bearer "
         // (see request_headers.h), so the token is not refused.
         {R"({"authToken":"t","requestHeaders":{"x-a":"a\u0000b"}})", kParams},
         {R"({"authToken":"t","requestHeaders":{"x\u0000a":"1"}})", kParams},
         {R"({"authToken":"t\u0000x","requestHeaders":{"x-a":"1"}})", kOk},
         {R"({"authToken":"t","requestHeaders":{"x-a":1}})", kParams},
         {R"({"authToken":"t","requestHeaders":{"x-a":null}})", kParams},
         {R"({"authToken":"t","requestHeaders":[]})", kParams},
         {R"({"authToken":1,"requestHeaders":{"x-a":"1"}})", kParams},
         {R"({"authToken":"t","requestHeaders":{"x-a":"1"},"extra":1})", kParams}});
  auto credentials =
      parse_trigger_upload_params(json::parse(R"(["tok",{"X-Editor":"1","x-b":"2"}])"));
  ASSERT_TRUE(credentials.has_value());
  EXPECT_EQ(credentials->auth_token, "tok");
  // Names come back in lower case but keep the order of the JSON object, which sorts keys by byte:
  // X-Editor precedes x-b. Sorting after lowering would put x-b first.
  EXPECT_EQ(credentials->headers,
            (std::vector<std::pair<std::string, std::string>>{{"x-editor", "1"}, {"x-b", "2"}}));
}

}  // namespace
}  // namespace vorlan::server
