/*
 * Checks how upload failures are classified, the numbers used for registration, the back-off
 * delays, and the hex and UUID helpers. The back-off is tested in three ways: by the range each
 * attempt may fall in, by known values, and against hashes computed by a Python process. That last
 * test therefore needs a shell and python3 on the machine that runs it.
 */
#include "src/upload/upload_failure.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "src/upload/codebase_id.h"

namespace vorlan::upload {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Message and status have defaults so that a row whose result depends on the kind alone can leave
// them out.
RpcError rpc(RpcErrorKind kind, std::string message = "", long status = 0) {
  return RpcError{.kind = kind, .message = std::move(message), .http_status = status};
}

// Each call error's class and flags; a rate limit is known by its HTTP status 429, whatever the
// body made of the text.
TEST(UploadFailureTest, Classification) {
  using C = UploadFailureClass;
  // The two rows that set text against status matter most: the bare text "HTTP error 429" without
  // a status is a rate limit, while a longer text that starts the same way, with status 503, is
  // not.
  const struct {
    std::string name;
    RpcError error;
    C cls;
    bool rate_limited, forget;
  } rows[] = {
      {"429, empty body", rpc(RpcErrorKind::kUnavailable, "HTTP error 429: ", 429), C::kRetry, true,
       false},
      {"429, text body", rpc(RpcErrorKind::kUnavailable, "HTTP error 429: slow down", 429),
       C::kRetry, true, false},
      {"429, body declared gzip", rpc(RpcErrorKind::kUnavailable, "HTTP error 429", 429), C::kRetry,
       true, false},
      {"429 text without status", rpc(RpcErrorKind::kUnavailable, "HTTP error 429"), C::kRetry,
       true, false},
      {"503", rpc(RpcErrorKind::kUnavailable, "HTTP error 503", 503), C::kRetry, false, false},
      {"connect unavailable", rpc(RpcErrorKind::kUnavailable, "HTTP error 429: x", 503), C::kRetry,
       false, false},
      {"resource exhausted", rpc(RpcErrorKind::kResourceExhausted), C::kRetry, true, false},
      {"internal", rpc(RpcErrorKind::kInternal), C::kRetry, false, false},
      {"corrupt gzip", rpc(RpcErrorKind::kCorruptCompressedResponse), C::kRetry, false, false},
      {"deadline", rpc(RpcErrorKind::kDeadlineExceeded), C::kRetry, false, false},
      {"canceled", rpc(RpcErrorKind::kCanceled), C::kRetry, false, false},
      {"unauthenticated", rpc(RpcErrorKind::kUnauthenticated), C::kRetry, false, false},
      {"permission denied", rpc(RpcErrorKind::kPermissionDenied), C::kRetry, false, true},
      {"not found", rpc(RpcErrorKind::kNotFound), C::kRetry, false, true},
      {"failed precondition", rpc(RpcErrorKind::kFailedPrecondition), C::kRetry, false, false},
      {"unlimited chunk timeout", rpc(RpcErrorKind::kUnlimitedChunkTimeout), C::kRetry, false,
       false},
      {"invalid config", rpc(RpcErrorKind::kInvalidConfig), C::kPermanent, false, false},
      {"invalid argument", rpc(RpcErrorKind::kInvalidArgument), C::kPermanent, false, false},
      {"invalid response", rpc(RpcErrorKind::kInvalidResponse), C::kPermanent, false, false},
      {"already exists", rpc(RpcErrorKind::kAlreadyExists), C::kPermanent, false, false},
      {"other", rpc(RpcErrorKind::kOther), C::kPermanent, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    UploadFailure f = classify_upload_error(UploadCallError::from(row.error), "register_codebase");
    // Comparing whole values also checks that the stage is passed through and that the classifier
    // leaves `why` empty.
    EXPECT_EQ(f, (UploadFailure{row.cls, row.rate_limited, row.forget, "register_codebase"}));
  }
  // A cancellation drops the stage it was given: "x" goes in and an empty stage comes out.
  EXPECT_EQ(classify_upload_error(UploadCallError::cancelled(), "x"), UploadFailure::cancelled());
}

TEST(UploadFailureTest, CodebaseClassification) {
  using K = manager::CodebaseKind;
  // Flattens the variant into one string, so both outcomes can be compared alike: the stage text
  // of a failure, or "kind/environment" on success.
  auto stage = [](uint8_t env, K kind) -> std::string {
    auto r = codebase_classification(env, kind);
    if (auto* s = std::get_if<std::string_view>(&r)) return std::string(*s);
    auto n = std::get<RegistrationNumbers>(r);
    return std::to_string(n.kind) + "/" + std::to_string(n.environment);
  };
  // Both values are missing here, which pins the order of the checks.
  EXPECT_EQ(stage(0, K::kUnspecified), "unspecified_codebase_kind");
  EXPECT_EQ(stage(1, K::kUnspecified), "unspecified_codebase_kind");
  EXPECT_EQ(stage(0, K::kKind1), "missing_codebase_environment");
  EXPECT_EQ(stage(1, K::kKind1), "1/1");
  // The number registered is the enumerator's own value, 11 for kHomeDir, followed by the
  // environment.
  EXPECT_EQ(stage(3, K::kHomeDir), "11/3");
}

// The back-off schedule: its ranges per attempt, the known jitter of two UUIDs, rate limits at
// 300 s, and the count's ceiling.
TEST(UploadFailureTest, Backoff) {
  // The bounds are the doubled delay times 0.75 and 1.25. Attempt 5 has 160 s, so 120 to 200;
  // attempt 6 is limited to 300 s, so 225 up to 375, which the final cut brings down to 300. The
  // largest uint32 shows that a huge count does not overflow the shift.
  const struct {
    uint32_t attempts;
    double low, high;
  } ranges[] = {{1, 7.5, 12.5}, {2, 15, 25},   {3, 30, 50},   {4, 60, 100},
                {5, 120, 200},  {6, 225, 300}, {7, 225, 300}, {4'294'967'295u, 225, 300}};
  // The delay hashes the text as it stands, so strings that are not UUIDs, even the empty one,
  // must work too.
  for (std::string uuid : {"00000000-0000-4000-8000-000000000000",
                           "3f2504e0-4f89-41d3-9a0c-0305e82c3301", "A", "x/y", ""}) {
    for (const auto& r : ranges) {
      SCOPED_TRACE(uuid + " " + std::to_string(r.attempts));
      double d = std::chrono::duration<double>(backoff_delay(uuid, r.attempts, false)).count();
      EXPECT_GE(d, r.low);
      EXPECT_LE(d, r.high);
      EXPECT_EQ(backoff_delay(uuid, r.attempts, false), backoff_delay(uuid, r.attempts, false));
      EXPECT_EQ(backoff_delay(uuid, r.attempts, true), seconds(300));
    }
  }
  // Fixed results that change if the hash input, its keys or the factor change. For the first
  // UUID, attempt 2 is 20 s * 1.0282 = 20.564 s, and attempt 6 reaches the 300 s cut.
  const struct {
    std::string uuid;
    uint32_t attempts;
    nanoseconds delay;
  } known[] = {
      {"00000000-0000-4000-8000-000000000000", 1, milliseconds(11'096)},
      {"00000000-0000-4000-8000-000000000000", 2, milliseconds(20'564)},
      {"00000000-0000-4000-8000-000000000000", 6, seconds(300)},
      {"00000000-0000-4000-8000-000000000000", 4'294'967'295u, milliseconds(298'440)},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", 1, milliseconds(11'289)},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", 6, milliseconds(261'930)},
  };
  for (const auto& k : known) {
    SCOPED_TRACE(k.uuid + " " + std::to_string(k.attempts));
    EXPECT_EQ(backoff_delay(k.uuid, k.attempts, false), k.delay);
  }
  // Two codebases that fail together should not come back at the same moment.
  EXPECT_NE(backoff_delay("00000000-0000-4000-8000-000000000000", 1, false),
            backoff_delay("3f2504e0-4f89-41d3-9a0c-0305e82c3301", 1, false));
}

// The jitter is CPython's hash() of the same bytes under PYTHONHASHSEED=0 (SipHash-1-3, keys 0).
TEST(UploadFailureTest, JitterMatchesCpythonHash) {
  // The script rebuilds the hashed bytes: UUID text, 0xff, then the count as four bytes, low byte
  // first. The mask turns Python's signed hash into the unsigned 64-bit value before the remainder
  // is taken. An empty UUID is printed as "-", since %s cannot read an empty field. Counts of 255
  // and 65536 put other bytes of the count to use.
  const char* script =
      "PYTHONHASHSEED=0 python3 -c 'import struct\n"
      "for u in [\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\", \"C0DE\", \"\"]:\n"
      "  for a in [1, 3, 5, 255, 65536]:\n"
      "    h = hash(u.encode() + b\"\\xff\" + struct.pack(\"<I\", a)) & (2**64 - 1)\n"
      "    print(u or \"-\", a, h % 5001)'";
  // The deleter closes the pipe on every way out of the test, and is not run when popen returned
  // null.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(script, "r"), pclose);
  ASSERT_NE(pipe, nullptr);
  char uuid[64];
  unsigned attempts, residue;
  int rows = 0;
  // %63s leaves room for the terminating NUL in the 64-byte array. The loop ends at the end of the
  // output or at the first line of another shape.
  while (fscanf(pipe.get(), "%63s %u %u", uuid, &attempts, &residue) == 3) {
    std::string u = uuid == std::string("-") ? "" : uuid;
    SCOPED_TRACE(u + " " + std::to_string(attempts));
    // The subtraction needs no guard for zero, because the script's smallest count is 1.
    uint64_t capped = std::min<uint64_t>(uint64_t{10} << std::min(attempts - 1, 16u), 300);
    double expected = double(capped) * double(residue + 7500) / 10000.0;
    // The exact product is a whole number of nanoseconds, so adding 0.5 and truncating removes the
    // floating-point error and agrees with the nearest-value rounding under test.
    EXPECT_EQ(backoff_delay(u, attempts, false),
              std::min<nanoseconds>(seconds(300), nanoseconds(int64_t(expected * 1e9 + 0.5))));
    ++rows;
  }
  // Three UUIDs times five counts. Without this check the test would pass with no rows at all, for
  // example where python3 is absent.
  EXPECT_EQ(rows, 15);
}

TEST(UploadFailureTest, HexAndCodebaseIds) {
  std::array<uint8_t, 32> zero{}, ab;
  // The two halves of 0xAB differ, so swapped nibbles would show up as "ba".
  ab.fill(0xAB);
  EXPECT_EQ(hex_encode(zero), std::string(64, '0'));
  std::string abab;
  for (int i = 0; i < 32; ++i) abab += "ab";
  EXPECT_EQ(hex_encode(ab), abab);

  const std::string canonical = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  // Upper case, no hyphens, braces and the urn prefix lead to one canonical spelling, lower-case
  // with hyphens.
  for (std::string form :
       {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", "3F2504E0-4F89-41D3-9A0C-0305E82C3301",
        "3f2504e04f8941d39a0c0305e82c3301", "{3f2504e0-4f89-41d3-9a0c-0305e82c3301}",
        "urn:uuid:3f2504e0-4f89-41d3-9a0c-0305e82c3301",
        "URN:UUID:3F2504E0-4F89-41D3-9A0C-0305E82C3301"}) {
    EXPECT_EQ(parse_codebase_id(form), canonical) << form;
  }
  // The third entry has the right length of 36 but lacks a hyphen and has a digit too many; the
  // fifth puts braces around the form without hyphens, which is refused although each is accepted
  // by itself.
  for (std::string bad :
       {"", "3f2504e0-4f89-41d3-9a0c-0305e82c330", "3f2504e0-4f8941d3-9a0c-0305e82c33011",
        "3f2504e0-4f89-41d3-9a0c-0305e82c330g", "{3f2504e04f8941d39a0c0305e82c3301}", "a/b"}) {
    EXPECT_EQ(parse_codebase_id(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace vorlan::upload
