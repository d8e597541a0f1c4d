#include "src/server/response.h"

#include <string>

#include <gtest/gtest.h>

namespace vorlan::server {
namespace {

using json = nlohmann::json;

std::string encoded(const Response& response) {
  std::string out;
  encode_response(response, out);
  return out;
}

// Results are written as Python writes them with json.dumps(v, separators=(',',':'),
// ensure_ascii=False, sort_keys=True); each expected text below is that call's output.
TEST(ResponseTest, EncodesResultsAsCompactSortedJson) {
  const struct {
    const char* name;
    std::string value;  // JSON text, keys in the order written
    std::string python;
  } cases[] = {
      {"unsorted keys", R"({"b":1,"a":{"d":[],"c":null},"B":true})",
       R"({"B":true,"a":{"c":null,"d":[]},"b":1})"},
      {"quotation mark and backslash", R"({"s":"say \"hi\" \\ C:\\path"})",
       R"({"s":"say \"hi\" \\ C:\\path"})"},
      {"control characters", R"({"s":"\u0000\u0001\b\t\n\u000b\f\r\u001f"})",
       R"({"s":"\u0000\u0001\b\t\n\u000b\f\r\u001f"})"},
      {"DEL", R"({"s":"a\u007fb"})",
       "{\"s\":\"a\x7f"
       "b\"}"},
      {"non-ASCII", R"({"s":"h\u00e9llo \u2713 \ud83d\ude00"})",
       "{\"s\":\"h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80\"}"},
      {"key byte order", R"({"\u00e9":1,"z":2,"Z":3,"a":4,"aa":5})",
       "{\"Z\":3,\"a\":4,\"aa\":5,\"z\":2,\"\xc3\xa9\":1}"},
      {"objects inside arrays", R"([{"z":1,"y":[{"q":false,"p":"/"}]}])",
       R"([{"y":[{"p":"/","q":false}],"z":1}])"},
      {"integers", R"({"n":18446744073709551615,"m":-5,"k":0})",
       R"({"k":0,"m":-5,"n":18446744073709551615})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoded(Response::success(7, json::parse(c.value))),
              R"({"id":7,"ok":true,"result":)" + c.python + "}");
  }
}

TEST(ResponseTest, EncodesErrorsByTheirWireName) {
  EXPECT_EQ(encoded(Response::failure(8, ErrorCode::kServerBusy)),
            R"({"id":8,"ok":false,"error":"server_busy"})");
  EXPECT_EQ(
      encoded(Response::failure(18446744073709551615u, ErrorCode::kCodebaseEnvironmentConflict)),
      R"({"id":18446744073709551615,"ok":false,"error":"codebase_environment_conflict"})");
}

// A result that is no valid UTF-8 cannot be sent; the caller reports it as a serialisation error.
TEST(ResponseTest, RefusesAResultThatIsNotUtf8) {
  EXPECT_THROW(encoded(Response::success(1, json("\xff"))), nlohmann::json::type_error);
}

}  // namespace
}  // namespace vorlan::server
