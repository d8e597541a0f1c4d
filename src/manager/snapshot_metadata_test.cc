/*
 * Checks the JSON metadata carried in snapshot commit messages, and the reason object inside it,
 * for both reading and writing. The table-driven tests pair an input with its expected result and
 * name the failing row through SCOPED_TRACE. Two representations appear: SnapshotMetadata holds a
 * parsed blob id and a whole-nanosecond Latency, while SnapshotMetadataWire holds the id as plain
 * text and the latency as a double, as they stand in the body. The round-trip test also feeds the
 * written bodies to python3, so that program must be available. The tests share only constants and
 * helper functions, so they can run in any order.
 */
#include "src/manager/snapshot_metadata.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <random>

#include "tests/support/testing.h"

namespace vorlan::manager {
namespace {

// Forty hex digits, the length a blob id needs to be kept: the reading table drops this same id
// with one digit removed or one added. Its upper-case spelling is expected to read back as the
// same id.
constexpr std::string_view kId = "0123456789abcdef0123456789abcdef01234567";
// The header line plus the empty line that must follow it, so text appended here starts on the
// third line, where the body belongs.
const std::string kHead = "quokka-snapshot\n\n";
// Compact, and in the writer's own member order, so it serves both as reader input and as the
// exact output expected of the writer.
const std::string kManualBody = R"({"v":1,"reason":{"type":"MANUAL"}})";

// Builds an expected version 1 result. An omitted id or latency stays absent, which is also what a
// table row expects when the body held a value of the right type that could not be used, such as a
// blob id of 39 digits.
SnapshotMetadata v1(SnapshotReason reason, std::optional<std::string_view> id = std::nullopt,
                    std::optional<Latency> latency = std::nullopt) {
  SnapshotMetadataV1 m;
  m.reason = std::move(reason);
  if (id) m.ignore_blob_id = git::ObjectId::from_hex(*id);
  m.latency = latency;
  return m;
}

// Flattens a parse result to one line, so a failed comparison prints both sides legibly. Absent,
// unsupported and version 1 results start with different words and cannot compare equal by
// accident; Latency{1, 500000000} appears as "1s500000000ns".
std::string show(const std::optional<SnapshotMetadata>& m) {
  if (!m) return "absent";
  if (const auto* u = std::get_if<UnsupportedMetadata>(&*m)) {
    return fmt::format("unsupported {}", u->version);
  }
  // std::get throws when the variant holds another type, so a new alternative needs its own branch
  // above this line.
  const auto& v = std::get<SnapshotMetadataV1>(*m);
  // The {:?} format quotes and escapes the request id, which keeps an empty id or one with control
  // characters visible in the output.
  return fmt::format("v1 {} {:?} id={} latency={}", reason_type_name(v.reason.kind),
                     v.reason.request_id, v.ignore_blob_id ? v.ignore_blob_id->hex() : "-",
                     v.latency ? fmt::format("{}s{}ns", v.latency->secs, v.latency->nanos) : "-");
}

// Splices extra members in after the reason and closes the object. The argument must therefore
// bring its own leading comma: `,"latencySeconds":3` gives
// `{"v":1,"reason":{"type":"MANUAL"},"latencySeconds":3}`.
std::string body_with(std::string_view members) {
  return kHead + R"({"v":1,"reason":{"type":"MANUAL"})" + std::string(members) + "}";
}

// Reading a commit message back, frame and body, through every rule a message can break.
TEST(SnapshotMetadataTest, ReadsMessagesBackAsTheFormatSays) {
  const SnapshotReason manual = SnapshotReason::manual();
  // Ten thousand arrays inside one another. The row using it expects the body to be accepted, so
  // skipping an ignored member must not exhaust the stack or run into a nesting limit.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  // The rows separate two kinds of bad value. A wrong JSON type, such as a number for the blob id
  // or text for the latency, makes the whole result absent, while a malformed id or an
  // out-of-range latency drops only that member. A version other than 1 is reported as unsupported
  // only if the rest of the body reads well: version 2 with the reason type "manual" is absent.
  // The integer latency 2^64 - 1 is dropped because the nearest double is 2^64, one past the
  // largest whole second.
  const struct {
    std::string_view name;
    // An owning string with its own length, because some rows contain NUL bytes, and those must
    // reach the parser instead of ending the text early.
    std::string message;
    // Empty means the message is not readable as snapshot metadata, which differs from
    // UnsupportedMetadata, where the version was read but is not handled.
    std::optional<SnapshotMetadata> want;
  } cases[] = {
      {"written by the callable",
       snapshot_commit_message(SnapshotReason::agent_request_start("r1"), kId, {1, 500000000}),
       v1(SnapshotReason::agent_request_start("r1"), kId, Latency{1, 500000000})},
      {"fixed manual message", kHead + kManualBody, v1(manual)},
      {"CR LF line ends", "quokka-snapshot\r\n\r\n" + kManualBody, v1(manual)},
      {"padded header and blank second line", " \tquokka-snapshot  \n   \n" + kManualBody,
       v1(manual)},
      {"Unicode blanks around the header",
       "\u00A0quokka-snapshot\u3000\n\u2003\u0085\n" + kManualBody, v1(manual)},
      {"header alone", "quokka-snapshot", std::nullopt},
      {"header and one line feed", "quokka-snapshot\n", std::nullopt},
      {"header and two line feeds", "quokka-snapshot\n\n", std::nullopt},
      {"empty body line", "quokka-snapshot\n\n\n", std::nullopt},
      {"empty text", "", std::nullopt},
      {"body as first line", kManualBody, std::nullopt},
      {"second line not empty", "quokka-snapshot\nx\n" + kManualBody, std::nullopt},
      {"other header", "quokka-snapshots\n\n" + kManualBody, std::nullopt},
      {"pretty body", kHead + "{\n  \"v\": 1,\n  \"reason\": {\n    \"type\": \"MANUAL\"\n  }\n}",
       v1(manual)},
      {"pretty body, CR LF",
       kHead + "{\r\n  \"v\": 1,\r\n  \"reason\": {\"type\": \"MANUAL\"}\r\n}", v1(manual)},
      {"blank lines after the body", kHead + kManualBody + "\n\n \t\n", v1(manual)},
      {"text after the body", kHead + kManualBody + "\nSigned-off-by: someone", std::nullopt},
      {"text after the body on its line", kHead + kManualBody + "x", std::nullopt},
      {"NUL and text after the body", kHead + kManualBody + std::string("\0x", 2), std::nullopt},
      {"NUL on a line after the body", kHead + kManualBody + "\n" + std::string(1, '\0'),
       std::nullopt},
      {"not JSON", kHead + "not json", std::nullopt},
      {"version 2", kHead + R"({"v":2,"reason":{"type":"MANUAL"}})", UnsupportedMetadata{2}},
      {"version 2, unreadable reason", kHead + R"({"v":2,"reason":{"type":"manual"}})",
       std::nullopt},
      {"largest version", kHead + R"({"v":4294967295,"reason":{"type":"MANUAL"}})",
       UnsupportedMetadata{4294967295u}},
      {"version beyond 32 bits", kHead + R"({"v":4294967296,"reason":{"type":"MANUAL"}})",
       std::nullopt},
      {"version 1.0", kHead + R"({"v":1.0,"reason":{"type":"MANUAL"}})", std::nullopt},
      {"version 1e0", kHead + R"({"v":1e0,"reason":{"type":"MANUAL"}})", std::nullopt},
      {"version -0", kHead + R"({"v":-0,"reason":{"type":"MANUAL"}})", std::nullopt},
      {"version as text", kHead + R"({"v":"1","reason":{"type":"MANUAL"}})", std::nullopt},
      {"version null", kHead + R"({"v":null,"reason":{"type":"MANUAL"}})", std::nullopt},
      {"no reason", kHead + R"({"v":1})", std::nullopt},
      {"no version", kHead + R"({"reason":{"type":"MANUAL"}})", std::nullopt},
      {"members in another order", kHead + R"({"reason":{"type":"MANUAL"},"v":1})", v1(manual)},
      {"extra member", kHead + R"({"v":1,"x":[1,{"y":null}],"reason":{"type":"MANUAL"}})",
       v1(manual)},
      {"extra member twice", kHead + R"({"x":1,"x":2,"v":1,"reason":{"type":"MANUAL"}})",
       v1(manual)},
      {"version twice", kHead + R"({"v":1,"v":1,"reason":{"type":"MANUAL"}})", std::nullopt},
      {"reason twice", body_with(R"(,"reason":{"type":"MANUAL"})"), std::nullopt},
      {"blob id twice", body_with(R"(,"ignoreBlobId":null,"ignoreBlobId":null)"), std::nullopt},
      {"latency twice", body_with(R"(,"latencySeconds":1,"latencySeconds":1)"), std::nullopt},
      {"array of two", kHead + R"([1,{"type":"MANUAL"}])", v1(manual)},
      {"array of four",
       kHead + R"([1,["AGENT_REQUEST_END","r1"],")" + std::string(kId) + R"(",0.5])",
       v1(SnapshotReason::agent_request_end("r1"), kId, Latency{0, 500000000})},
      {"array of one", kHead + "[1]", std::nullopt},
      {"array of five", kHead + R"([1,{"type":"MANUAL"},null,null,null])", std::nullopt},
      {"array with a float version", kHead + R"([1.5,{"type":"MANUAL"}])", std::nullopt},
      {"blob id of 39 digits",
       body_with(R"(,"ignoreBlobId":")" + std::string(kId.substr(1)) + "\""), v1(manual)},
      {"blob id of 41 digits", body_with(R"(,"ignoreBlobId":")" + std::string(kId) + "0\""),
       v1(manual)},
      {"blob id with a g", body_with(R"(,"ignoreBlobId":"g)" + std::string(kId.substr(1)) + "\""),
       v1(manual)},
      {"blob id in upper case",
       body_with(R"(,"ignoreBlobId":"0123456789ABCDEF0123456789ABCDEF01234567")"), v1(manual, kId)},
      {"blob id null", body_with(R"(,"ignoreBlobId":null)"), v1(manual)},
      {"blob id a number", body_with(R"(,"ignoreBlobId":7)"), std::nullopt},
      {"latency -1", body_with(R"(,"latencySeconds":-1)"), v1(manual)},
      {"latency -0.0", body_with(R"(,"latencySeconds":-0.0)"), v1(manual, {}, Latency{0, 0})},
      {"latency 1e30", body_with(R"(,"latencySeconds":1e30)"), v1(manual)},
      {"latency null", body_with(R"(,"latencySeconds":null)"), v1(manual)},
      {"latency as an integer", body_with(R"(,"latencySeconds":3)"), v1(manual, {}, Latency{3, 0})},
      {"latency of 2^64 - 1 as an integer", body_with(R"(,"latencySeconds":18446744073709551615)"),
       v1(manual)},
      {"latency on a nanosecond tie, rounded down to even",
       body_with(R"(,"latencySeconds":0.0009765625)"), v1(manual, {}, Latency{0, 976562})},
      {"latency on a nanosecond tie, rounded up to even",
       body_with(R"(,"latencySeconds":0.0029296875)"), v1(manual, {}, Latency{0, 2929688})},
      {"latency as text", body_with(R"(,"latencySeconds":"1")"), std::nullopt},
      {"number beyond a double in an ignored member", body_with(R"(,"x":1e400)"), std::nullopt},
      {"deeply nested ignored member", body_with(R"(,"x":)" + deep), v1(manual)},
      {"comment", kHead + R"({"v":1,/*c*/"reason":{"type":"MANUAL"}})", std::nullopt},
      {"byte order mark", kHead + "\xEF\xBB\xBF" + kManualBody, std::nullopt},
      {"lone surrogate in a request id",
       kHead + R"({"v":1,"reason":{"type":"AGENT_REQUEST_END","requestId":"\ud800"}})",
       std::nullopt},
      {"escaped surrogate pair in a request id",
       kHead + R"({"v":1,"reason":{"type":"AGENT_REQUEST_END","requestId":"\ud83d\ude00"}})",
       v1(SnapshotReason::agent_request_end("\xF0\x9F\x98\x80"))},
      {"invalid UTF-8 in a request id",
       kHead + "{\"v\":1,\"reason\":{\"type\":\"AGENT_REQUEST_END\",\"requestId\":\"\xFF\"}}",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides go through show, so the comparison covers just what show prints: the outcome,
    // version, reason, id and latency.
    EXPECT_EQ(show(parse_metadata_from_message(c.message)), show(c.want));
  }
}

TEST(SnapshotMetadataTest, WritesTheExactMessages) {
  const std::string manual = to_commit_message(SnapshotMetadataV1{SnapshotReason::manual()});
  EXPECT_EQ(manual, kHead + kManualBody);
  // 15 bytes of header, 2 line feeds and 34 bytes of body. The literal count also catches an
  // accidental edit to the shared constants, which the comparison above would not notice if the
  // writer changed along with them.
  EXPECT_EQ(manual.size(), 51u);
  // An empty request id is still written, since leaving the member out would make the reason
  // unreadable for an agent variant.
  EXPECT_EQ(to_commit_message(SnapshotMetadataV1{SnapshotReason::agent_request_end("")}),
            kHead + R"({"v":1,"reason":{"type":"AGENT_REQUEST_END","requestId":""}})");

  // One second and 500000000 nanoseconds come out as the single number 1.5, and the optional
  // members follow the reason in a fixed order.
  EXPECT_EQ(
      snapshot_commit_message(SnapshotReason::agent_request_start("r1"), kId, {1, 500000000}),
      kHead +
          R"({"v":1,"reason":{"type":"AGENT_REQUEST_START","requestId":"r1"},"ignoreBlobId":")" +
          std::string(kId) + R"(","latencySeconds":1.5})");
  // Whole seconds keep a fraction, "2.0" and not "2", so the member is always spelled as a
  // floating-point number.
  EXPECT_EQ(snapshot_commit_message(SnapshotReason::engine_startup(), kId, {2, 0}),
            kHead + R"({"v":1,"reason":{"type":"ENGINE_STARTUP"},"ignoreBlobId":")" +
                std::string(kId) + R"(","latencySeconds":2.0})");
}

// The engine's callable keeps only the reason; every call writes the context's id and latency.
TEST(SnapshotMetadataTest, MessageSpecWritesTheContextOfEachPass) {
  // The id and latency set on this metadata are decoys: they differ from those in the context
  // below, so a render that used them would not match the expected text.
  SnapshotMetadataV1 metadata{SnapshotReason::agent_request_start("r1")};
  metadata.ignore_blob_id = git::ObjectId::from_hex("ffffffffffffffffffffffffffffffffffffffff");
  metadata.latency = Latency{9, 0};
  const engine::CommitMessageSpec message = to_commit_message_spec(metadata);
  // A copy must render independently of the spec it came from, which is checked by rendering both
  // with the same context.
  const engine::CommitMessageSpec copy = message;
  ASSERT_TRUE(message.is_computed());
  // 1500 milliseconds is chosen so that the conversion to seconds has a fraction to keep, giving
  // 1.5.
  const engine::CommitContext context{std::string(kId), std::chrono::milliseconds(1500)};
  const std::string want =
      kHead +
      R"({"v":1,"reason":{"type":"AGENT_REQUEST_START","requestId":"r1"},"ignoreBlobId":")" +
      std::string(kId) + R"(","latencySeconds":1.5})";
  EXPECT_EQ(message.render(context), want);
  EXPECT_EQ(copy.render(context), want);
  // Rendering the same spec again with another duration shows that no result is cached. "1.5}" and
  // "2.0}" are both four characters long and everything before them is the same, so the offset
  // taken from the first message fits the second.
  EXPECT_EQ(message.render({std::string(kId), std::chrono::seconds(2)}).substr(want.size() - 4),
            "2.0}");
}

TEST(SnapshotMetadataTest, FormatsNumbersInTheShortestRoundTripForm) {
  // The rows pin where the notation changes: 0.00001 is written plainly but 1e-6 with an exponent,
  // and 1e15 plainly but 1e16 as "1e+16". Positive exponents carry a plus sign, plain whole
  // numbers gain ".0", the sign of negative zero survives, and infinity becomes null because JSON
  // has no number for it.
  const struct {
    double value;
    std::string_view text;
  } cases[] = {
      {2.0, "2.0"},
      {0.25, "0.25"},
      {12.5, "12.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1.5e15, "1500000000000000.0"},
      {1e16, "1e+16"},
      {2.5e16, "2.5e+16"},
      {18446744073709549568.0, "1.844674407370955e+19"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.000976562, "0.000976562"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing text instead of values is what tells "-0.0" from "0.0", which are equal as
    // doubles.
    EXPECT_EQ(format_json_number(c.value), c.text);
  }
  // Every written number reads back as the same double.
  std::mt19937_64 rng(7);
  // The generator has a fixed seed and its sequence is defined by the standard, so a failure
  // repeats on the next run.
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns, unlike random values from a range, spread over all exponents and so
    // reach very large and very small numbers.
    uint64_t bits = rng();
    double d;
    // memcpy reinterprets the bits without breaking the aliasing rules.
    std::memcpy(&d, &bits, sizeof d);
    // Infinities and NaNs have no JSON number to read back, and a NaN would not even equal itself.
    // About one pattern in 2048 is skipped here.
    if (!std::isfinite(d)) continue;
    const std::string text = format_json_number(d);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
  }
}

TEST(SnapshotMetadataTest, ConvertsLatencyExactly) {
  // Nanoseconds are rounded to nearest, with ties going to even: 0.0009765625 s is 976562.5 ns and
  // gives 976562, while 0.0029296875 s is 2929687.5 ns and gives 2929688. Rounding can reach a
  // full second, so 0.9999999999 becomes {1, 0} and not a count of 1000000000 nanoseconds. The
  // sign is judged before rounding: -5e-324 is refused although it would round to zero, yet
  // negative zero is accepted.
  const struct {
    std::string_view name;
    double seconds;
    std::optional<Latency> want;
  } cases[] = {
      {"1.5", 1.5, Latency{1, 500000000}},
      {"zero", 0.0, Latency{0, 0}},
      {"negative zero", -0.0, Latency{0, 0}},
      {"-1", -1.0, std::nullopt},
      {"smallest negative", -5e-324, std::nullopt},
      {"NaN", std::nan(""), std::nullopt},
      {"1e30", 1e30, std::nullopt},
      {"2^64", 18446744073709551616.0, std::nullopt},
      {"largest below 2^64", 18446744073709549568.0, Latency{18446744073709549568u, 0}},
      {"tie rounded down to even", 0.0009765625, Latency{0, 976562}},
      {"tie rounded up to even", 0.0029296875, Latency{0, 2929688}},
      {"just above a tie", std::nextafter(0.0009765625, 1.0), Latency{0, 976563}},
      {"carry into the seconds", 0.9999999999, Latency{1, 0}},
      {"carry above one", 41.99999999999, Latency{42, 0}},
      {"0.1", 0.1, Latency{0, 100000000}},
      {"smallest subnormal", 5e-324, Latency{0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = latency_from_seconds(c.seconds);
    // This must be an ASSERT: once both sides agree on having a value, the checks below can
    // dereference c.want.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->secs, c.want->secs);
      EXPECT_EQ(got->nanos, c.want->nanos);
    }
  }
  // The way back is compared for exact equality, so one nanosecond must give the very double that
  // the literal 1e-9 denotes.
  EXPECT_EQ(latency_to_seconds({1, 500000000}), 1.5);
  EXPECT_EQ(latency_to_seconds({0, 1}), 1e-9);
}

// Builds the wire form directly, without validating the id, so a test can write bodies whose blob
// id text is not an id at all.
SnapshotMetadataWire wire_of(SnapshotReason reason, std::optional<std::string> id,
                             std::optional<double> latency) {
  SnapshotMetadataWire w;
  w.reason = std::move(reason);
  w.ignore_blob_id = std::move(id);
  w.latency_seconds = latency;
  return w;
}

// Two digits for each byte, so "r1" gives 7231. Spaces, line feeds and NULs thus cannot disturb
// the space-separated result lines, and an empty string gives an empty column, distinct from the
// "-" that marks an absent member.
std::string hex_bytes(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// Bodies of awkward reasons and numbers read back to the same members, both here and in Python's
// json module.
TEST(SnapshotMetadataTest, BodiesRoundTripHereAndInPython) {
  // Ids that stress string escaping: empty, quotes and backslashes, multi-byte characters, DEL,
  // and a NUL in the middle. The NUL entry needs its explicit length of 6, or the string would end
  // after "nul".
  std::vector<std::string> ids = {"",
                                  "r1",
                                  "quote\" backslash\\ slash/",
                                  "caf\u00e9 \u65e5\u672c",
                                  "\xF0\x9F\x98\x80",
                                  "\x7F del",
                                  std::string("nul\0in", 6)};
  std::string controls;
  // All control characters from 0x01 to 0x1F in one id. It includes the line feed, which has to be
  // escaped for the one-body-per-line input to Python to hold.
  for (char c = 1; c < 0x20; ++c) controls += c;
  ids.push_back(controls);
  std::vector<SnapshotMetadataWire> wires;
  wires.push_back(wire_of(SnapshotReason::manual(), std::nullopt, std::nullopt));
  wires.push_back(wire_of(SnapshotReason::engine_startup(), std::string(kId), 0.0));
  // Values on both sides of the switch between plain and exponent notation, and some that have no
  // exact binary form.
  const double latencies[] = {1.5, 2.0, 1e-6, 0.00001, 2.5e16, 1e-9, 123.456789012, 0.1};
  size_t n = 0;
  for (const auto& id : ids) {
    for (auto reason :
         {SnapshotReason::agent_request_start(id), SnapshotReason::agent_request_end(id)}) {
      // The counter runs on across ids: 8 ids with 2 reasons make 16 bodies, which go through the
      // 8 latencies twice.
      wires.push_back(wire_of(reason, std::string(kId), latencies[n++ % std::size(latencies)]));
    }
  }
  // The wire layer carries the id as text, so even this one must come back unchanged; it is
  // parse_metadata_from_message that drops an id it cannot use.
  wires.push_back(wire_of(SnapshotReason::manual(), "not an id \x01", std::nullopt));

  std::string input, want;
  for (const auto& w : wires) {
    const std::string body = write_metadata_body(w);
    SCOPED_TRACE(body);
    auto back = read_metadata_body(body);
    // Stops the test before the dereference below, and prints the refusal's text as the cause.
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(*back, w);
    input += body + "\n";
    std::string latency = "-";
    // The latency is compared by its bytes, so even a difference in the last bit shows. On a
    // little-endian machine 1.5 gives 000000000000f83f, the same as Python's struct.pack('<d').
    if (w.latency_seconds) {
      char raw[8];
      std::memcpy(raw, &*w.latency_seconds, 8);
      latency = hex_bytes({raw, 8});
    }
    // Member names in the order they must be written; Python lists the names it met, so a
    // reordered, missing or doubled member shows up.
    std::string keys = "v,reason";
    if (w.ignore_blob_id) keys += ",ignoreBlobId";
    if (w.latency_seconds) keys += ",latencySeconds";
    // The seven columns must match the script's print call in order and in their single-space
    // separators.
    want += fmt::format("{} {} {} {} {} {} {}\n", w.v, keys,
                        w.reason.has_request_id() ? "type,requestId" : "type",
                        reason_type_name(w.reason.kind),
                        w.reason.has_request_id() ? hex_bytes(w.reason.request_id) : "-",
                        w.ignore_blob_id ? hex_bytes(*w.ignore_blob_id) : "-", latency);
  }
  // The raw string passes '\n' to Python as an escape sequence instead of a real line break.
  // Strict UTF-8 decoding makes the script fail on invalid bytes, the final [:-1] drops the empty
  // piece after the last line feed, and object_pairs_hook keeps each object, the nested reason
  // included, as a list of pairs so that order and duplicates are not lost.
  const std::string script = R"py(
import json, struct, sys
for line in sys.stdin.buffer.read().decode('utf-8').split('\n')[:-1]:
    pairs = json.loads(line, object_pairs_hook=lambda p: p)
    body = dict(pairs)
    reason_pairs = body['reason']
    reason = dict(reason_pairs)
    keys = ','.join(k for k, _ in pairs)
    rkeys = ','.join(k for k, _ in reason_pairs)
    rid = reason.get('requestId')
    blob = body.get('ignoreBlobId')
    lat = body.get('latencySeconds')
    print(body['v'], keys, rkeys, reason['type'],
          rid.encode('utf-8').hex() if rid is not None else '-',
          blob.encode('utf-8').hex() if blob is not None else '-',
          struct.pack('<d', lat).hex() if lat is not None else '-')
)py";
  const auto r = testing::run({"python3", "-c", script}, input);
  // A Python exception gives a nonzero status, and its traceback is then printed from the error
  // output.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
}

// The reason rules, read from text and from an already parsed value alike.
TEST(SnapshotReasonTest, ReadsOnlyWellFormedReasons) {
  const auto manual = SnapshotReason::manual();
  // Objects are lenient about members they do not need, while arrays are strict about length:
  // {"type":"MANUAL","requestId":"x"} is accepted but ["MANUAL","x"] is refused. The same leniency
  // lets a manual reason name requestId twice.
  const struct {
    std::string_view name;
    std::string_view json;
    std::optional<SnapshotReason> want;
    // Rows with this set run only through the text reader.
    bool text_only = false;  // a parsed value cannot hold a key twice
  } cases[] = {
      {"manual", R"({"type":"MANUAL"})", manual},
      {"startup", R"({"type":"ENGINE_STARTUP"})", SnapshotReason::engine_startup()},
      {"start", R"({"type":"AGENT_REQUEST_START","requestId":"r1"})",
       SnapshotReason::agent_request_start("r1")},
      {"end, id first", R"({"requestId":"r2","type":"AGENT_REQUEST_END"})",
       SnapshotReason::agent_request_end("r2")},
      {"empty id", R"({"type":"AGENT_REQUEST_END","requestId":""})",
       SnapshotReason::agent_request_end("")},
      {"manual ignores a request id", R"({"type":"MANUAL","requestId":"x"})", manual},
      {"manual ignores other members", R"({"x":{"y":[1,{"z":2}]},"type":"MANUAL","n":null})",
       manual},
      {"agent ignores other members", R"({"type":"AGENT_REQUEST_START","requestId":"a","x":1})",
       SnapshotReason::agent_request_start("a")},
      {"lower case type", R"({"type":"manual"})", std::nullopt},
      {"unknown type", R"({"type":"SCHEDULED"})", std::nullopt},
      {"type not a string", R"({"type":1})", std::nullopt},
      {"no type", R"({"requestId":"r1"})", std::nullopt},
      {"empty object", "{}", std::nullopt},
      {"agent without id", R"({"type":"AGENT_REQUEST_END"})", std::nullopt},
      {"agent with a number id", R"({"type":"AGENT_REQUEST_END","requestId":7})", std::nullopt},
      {"agent with a null id", R"({"type":"AGENT_REQUEST_END","requestId":null})", std::nullopt},
      {"array, agent", R"(["AGENT_REQUEST_END","r1"])", SnapshotReason::agent_request_end("r1")},
      {"array, manual", R"(["MANUAL"])", manual},
      {"array, manual with an id", R"(["MANUAL","x"])", std::nullopt},
      {"array, agent without id", R"(["AGENT_REQUEST_START"])", std::nullopt},
      {"array, agent with two ids", R"(["AGENT_REQUEST_START","a","b"])", std::nullopt},
      {"array, agent with a null id", R"(["AGENT_REQUEST_START",null])", std::nullopt},
      {"array, unknown type", R"(["manual"])", std::nullopt},
      {"empty array", "[]", std::nullopt},
      {"a string", R"("MANUAL")", std::nullopt},
      {"a number", "0", std::nullopt},
      {"true", "true", std::nullopt},
      {"null", "null", std::nullopt},
      {"type twice", R"({"type":"MANUAL","type":"MANUAL"})", std::nullopt, true},
      {"agent id twice", R"({"type":"AGENT_REQUEST_START","requestId":"a","requestId":"b"})",
       std::nullopt, true},
      {"manual id twice", R"({"type":"MANUAL","requestId":"a","requestId":"b"})", manual, true},
      // A parsed value never saw the text after the NUL.
      {"NUL and text after the value", std::string_view("{\"type\":\"MANUAL\"}\0x", 19),
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto from_text = read_snapshot_reason_text(c.json);
    EXPECT_EQ(from_text.has_value(), c.want.has_value());
    // The values are compared only when both exist; a mismatch in presence has already been
    // reported by the line above.
    if (from_text && c.want) {
      EXPECT_EQ(*from_text, *c.want);
    }
    if (c.text_only) continue;
    // This parse throws on invalid JSON, so a row that is not text-only has to hold one
    // well-formed value.
    auto from_value = read_snapshot_reason(nlohmann::json::parse(c.json));
    EXPECT_EQ(from_value.has_value(), c.want.has_value());
    if (from_value && c.want) {
      EXPECT_EQ(*from_value, *c.want);
    }
  }
}

// A refusal names what it expected.
TEST(SnapshotReasonTest, RefusalsSayWhatWasExpected) {
  // Only a fragment of each text is matched, so the wording around it may change, but the named
  // type has to stay. An empty object fails for want of "type", before a variant is known, so the
  // enum itself is named.
  EXPECT_NE(read_snapshot_reason_text(std::string_view("{}"))
                .error()
                .text.find("internally tagged enum SnapshotReason"),
            std::string::npos);
  // Here the type was recognised, so the refusal names the variant whose request id is missing.
  EXPECT_NE(read_snapshot_reason_text(std::string_view(R"({"type":"AGENT_REQUEST_END"})"))
                .error()
                .text.find("struct variant SnapshotReason::AgentRequestEnd"),
            std::string::npos);
  // Pins the complete list of accepted names, in order, as offered for an unknown type.
  EXPECT_NE(
      read_snapshot_reason_text(std::string_view(R"({"type":"x"})"))
          .error()
          .text.find("`MANUAL`, `ENGINE_STARTUP`, `AGENT_REQUEST_START`, `AGENT_REQUEST_END`"),
      std::string::npos);
  // Metadata bodies are refused with the same kind of error, but naming the outer structure.
  EXPECT_NE(read_metadata_body("{}").error().text.find("struct SnapshotMetadataWire"),
            std::string::npos);
}

}  // namespace
}  // namespace vorlan::manager
