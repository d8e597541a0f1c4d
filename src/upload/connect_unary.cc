/*
 * Builds the POST for one call and turns the outcome of the exchange into message bytes or a
 * ConnectError. connect_unary_answer splits outcomes three ways: no answer, a 2xx answer and any
 * other status. Both kinds of answer inflate through gunzip under the same bound, but a success
 * past it fails while an error body is cut and still reported. Errors made from an answer copy its
 * headers, which RpcError later needs to recognise a corrupt compressed answer.
 */
#include "src/upload/connect_unary.h"

#include <fmt/format.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "src/base/utf8.h"

namespace vorlan::upload {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for a negative char, and header values may hold bytes
    // above 127.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool declares_gzip(const HttpResponse& r) {
  const std::string* encoding = find_header(r.headers, "content-encoding");
  // Matches a single encoding only. A list such as "gzip, br" is not equal to "gzip", so
  // unknown_encoding returns it and a success is refused.
  return encoding != nullptr && equals_ignoring_case(trim(*encoding), "gzip");
}

// The declared content encoding when it is one we cannot read ("identity" and none are plain).
std::optional<std::string> unknown_encoding(const HttpResponse& r) {
  const std::string* encoding = find_header(r.headers, "content-encoding");
  if (encoding == nullptr) return std::nullopt;
  std::string_view e = trim(*encoding);
  if (e.empty() || equals_ignoring_case(e, "identity") || equals_ignoring_case(e, "gzip")) {
    return std::nullopt;
  }
  return std::string(e);
}

ConnectError from_answer(const HttpResponse& r, ConnectCode code, std::string message) {
  return ConnectError{
      .code = code, .message = std::move(message), .http_status = r.status, .headers = r.headers};
}

Result<std::string, ConnectError> success_answer(HttpResponse r) {
  // Checked first: a gzip body that was cut would otherwise fail to inflate and be reported as
  // data_loss, not as too large.
  if (r.body_cut) {
    return Err(from_answer(r, ConnectCode::kResourceExhausted,
                           fmt::format("answer larger than {} bytes", kMaxAnswerBytes)));
  }
  if (auto e = unknown_encoding(r)) {
    return Err(from_answer(r, ConnectCode::kInternal,
                           fmt::format("unsupported content encoding {}", quote_text(*e))));
  }
  const std::string* type = find_header(r.headers, "content-type");
  std::string_view media = type != nullptr ? std::string_view(*type) : std::string_view();
  // Drops parameters: "Application/Proto; x=1" leaves "Application/Proto", which matches. Without
  // a ";" the whole value stays, and a missing header gives an empty type, which is refused.
  media = trim(media.substr(0, media.find(';')));
  if (!equals_ignoring_case(media, "application/proto")) {
    return Err(from_answer(r, ConnectCode::kInternal,
                           fmt::format("unexpected content type {}", quote_text(media))));
  }
  if (!declares_gzip(r)) return std::move(r.body);
  auto inflated = gunzip(r.body, kMaxAnswerBytes, /*cut=*/false);
  if (!inflated) {
    // Relies on the exact text gunzip returns past the limit; the two must change together.
    ConnectCode code =
        inflated.error() == "too large" ? ConnectCode::kResourceExhausted : ConnectCode::kDataLoss;
    return Err(
        from_answer(r, code, fmt::format("failed to decompress the answer: {}", inflated.error())));
  }
  return std::move(*inflated);
}

ConnectError error_answer(const HttpResponse& r) {
  ConnectCode status_code = connect_code_from_http_status(r.status);
  std::string body = r.body;
  if (declares_gzip(r)) {
    // A cut body is good enough for a message. JSON cut short no longer parses and is then quoted
    // as plain text.
    auto inflated = gunzip(body, kMaxAnswerBytes, /*cut=*/true);
    if (!inflated) return from_answer(r, status_code, fmt::format("HTTP error {}", r.status));
    body = std::move(*inflated);
  }
  // A Connect error: a JSON object whose "code" is a text.
  nlohmann::json json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  // Unparsable input gives a discarded value, not an exception, and is_object() is false for it.
  if (json.is_object() && json.contains("code") && json["code"].is_string()) {
    auto code = connect_code_from_name(json["code"].get<std::string>());
    std::string message;
    if (json.contains("message") && json["message"].is_string()) {
      message = json["message"].get<std::string>();
    }
    return from_answer(r, code.value_or(status_code), std::move(message));
  }
  return from_answer(r, status_code,
                     fmt::format("HTTP error {}: {}", r.status, base::utf8_lossy(body)));
}

}  // namespace

std::string connect_timeout_ms(std::chrono::nanoseconds timeout) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  // A negative timeout is announced as 0. Without this the cast to unsigned below would turn it
  // into the largest value.
  if (ms < 0) ms = 0;
  return std::to_string(std::min<uint64_t>(uint64_t(ms), kMaxTimeoutMs));
}

HttpRequest connect_unary_request(std::string url, std::string message,
                                  std::chrono::nanoseconds timeout) {
  HttpRequest r;
  r.url = std::move(url);
  r.headers = {
      {"content-type", "application/proto"},
      {"connect-protocol-version", "1"},
      {"connect-timeout-ms", connect_timeout_ms(timeout)},
      {"accept-encoding", "gzip"},
  };
  r.body = std::make_shared<const std::string>(std::move(message));
  return r;
}

Result<std::string, ConnectError> connect_unary_answer(ExchangeResult result) {
  if (!result) {
    if (result.error().kind == ExchangeFailure::Kind::kDeadline) {
      return Err(ConnectError{.code = ConnectCode::kDeadlineExceeded,
                              .message = "client-side deadline exceeded"});
    }
    return Err(ConnectError{.code = ConnectCode::kUnavailable,
                            .message = std::move(result.error().message)});
  }
  HttpResponse& r = *result;
  // A 3xx lands in error_answer like a 4xx or 5xx.
  if (r.status >= 200 && r.status < 300) return success_answer(std::move(r));
  return Err(error_answer(r));
}

Result<std::string, std::string> gunzip(std::string_view body, size_t limit, bool cut) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer and refuse a bare
  // zlib stream.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Err(std::string("inflateInit2 failed"));
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = uInt(body.size());
  int rc = Z_OK;
  char buffer[64 * 1024];
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    // An empty or truncated body ends here: with no input left inflate cannot progress and returns
    // Z_BUF_ERROR. Each way out of the function from here on must call inflateEnd, or zlib's state
    // leaks.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string why = z.msg != nullptr    ? z.msg
                        : rc == Z_BUF_ERROR ? "truncated gzip stream"
                                            : "corrupt gzip stream";
      inflateEnd(&z);
      return Err(std::move(why));
    }
    size_t produced = sizeof buffer - z.avail_out;
    // Exactly `limit` bytes still pass. `out` never exceeds the limit, so the subtraction below
    // cannot wrap: with limit 10, 8 bytes held and 5 produced, 2 are appended.
    if (out.size() + produced > limit) {
      out.append(buffer, limit - out.size());
      inflateEnd(&z);
      if (cut) return out;
      return Err(std::string("too large"));
    }
    out.append(buffer, produced);
  }
  inflateEnd(&z);
  return out;
}

}  // namespace vorlan::upload
