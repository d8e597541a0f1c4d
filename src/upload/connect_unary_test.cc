/*
 * Checks the Connect rules on hand-built answers, without any network: which headers make
 * data_loss a corrupt answer, what happens at the size bound, and how a timeout is written.
 * Compressed bodies come from the local gzip helper, so gunzip is exercised through
 * connect_unary_answer.
 */
#include "src/upload/connect_unary.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace vorlan::upload {
namespace {

std::string gzip(std::string_view text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst case size, so a single deflate call with Z_FINISH can write
  // everything. The string is then shortened to what was written.
  std::string out(deflateBound(&z, uLong(text.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = uInt(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A data_loss error is a corrupt compressed answer only when its headers say gzip proto.
TEST(RpcErrorTest, DataLossNeedsProtoAndGzipHeaders) {
  // Two of the kOther rows spoil the content type, one lacks the encoding and the last lacks both,
  // so either header alone is shown not to be enough.
  const struct {
    std::string_view name;
    std::vector<HeaderField> headers;
    RpcErrorKind kind;
  } cases[] = {
      {"plain",
       {{"content-type", "application/proto"}, {"content-encoding", "gzip"}},
       RpcErrorKind::kCorruptCompressedResponse},
      {"mixed case, parameter, spaces",
       {{"Content-Type", "Application/Proto; x=1"}, {"Content-Encoding", " GZIP "}},
       RpcErrorKind::kCorruptCompressedResponse},
      {"no content-encoding", {{"content-type", "application/proto"}}, RpcErrorKind::kOther},
      {"json",
       {{"content-type", "application/json"}, {"content-encoding", "gzip"}},
       RpcErrorKind::kOther},
      {"not visible ASCII",
       {{"content-type", "application/proto\x01"}, {"content-encoding", "gzip"}},
       RpcErrorKind::kOther},
      {"no headers", {}, RpcErrorKind::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RpcError e = RpcError::from(
        ConnectError{.code = ConnectCode::kDataLoss, .message = "m", .headers = c.headers});
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.message, "m");
    EXPECT_EQ(e.code, ConnectCode::kDataLoss);
  }
}

// Answers are read under a bound: a success beyond it fails, an error body is cut.
TEST(ConnectUnaryTest, AnswersAreBounded) {
  // One byte over the bound, 4194305 in all. Such a run compresses to very little, so only the
  // inflated size can trip the limit.
  const std::string big(kMaxAnswerBytes + 1, 'x');
  const std::vector<HeaderField> proto = {{"content-type", "application/proto"}};
  const std::vector<HeaderField> gzip_proto = {{"content-type", "application/proto"},
                                               {"content-encoding", "gzip"}};
  // The body is a single byte: the flag alone must cause the failure, not the size.
  HttpResponse cut{.status = 200, .headers = proto, .body = "x", .body_cut = true};
  auto r = connect_unary_answer(cut);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ConnectCode::kResourceExhausted);

  HttpResponse inflates_too_far{.status = 200, .headers = gzip_proto, .body = gzip(big)};
  r = connect_unary_answer(inflates_too_far);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ConnectCode::kResourceExhausted);

  // One byte less is exactly the bound, which is still accepted.
  HttpResponse just_fits{
      .status = 200, .headers = gzip_proto, .body = gzip(std::string_view(big).substr(1))};
  r = connect_unary_answer(just_fits);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), kMaxAnswerBytes);

  HttpResponse long_error{
      .status = 503, .headers = {{"content-encoding", "gzip"}}, .body = gzip(big)};
  r = connect_unary_answer(long_error);
  ASSERT_FALSE(r.has_value());
  // The first 4194304 bytes are kept. They are no JSON, so they are quoted after the status.
  EXPECT_EQ(r.error().message, "HTTP error 503: " + big.substr(1));
  EXPECT_EQ(r.error().http_status, 503);
}

TEST(ConnectUnaryTest, TimeoutHeader) {
  using std::chrono::nanoseconds;
  // The second row is 1342177.28 ms and loses its fraction; the third is just under one
  // millisecond and becomes 0. Ten years are 315360000000 ms, above the largest value the header
  // takes, so the maximum is sent.
  const struct {
    nanoseconds timeout;
    std::string value;
  } cases[] = {
      {std::chrono::seconds(30), "30000"},
      {nanoseconds(1'342'177'280'000), "1342177"},
      {nanoseconds(999'999), "0"},
      {std::chrono::hours(24 * 365 * 10), "9999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(connect_timeout_ms(c.timeout), c.value);
  }
}

}  // namespace
}  // namespace vorlan::upload
