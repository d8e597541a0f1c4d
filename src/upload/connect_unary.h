// The Connect protocol's unary exchange, as the backend client speaks it: how a call becomes an
// HTTP request, and how the HTTP answer (or its absence) becomes the answer's message bytes or a
// ConnectError.
//
// Pure functions over value types; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "src/base/result.h"
#include "src/upload/http_transport.h"
#include "src/upload/rpc_error.h"

namespace vorlan::upload {

// The largest answer read, before and after inflating. A successful answer beyond it is
// resource_exhausted; an error answer is cut there.
inline constexpr size_t kMaxAnswerBytes = 4 * 1024 * 1024;

// The largest timeout the Connect timeout header can announce, in milliseconds.
inline constexpr uint64_t kMaxTimeoutMs = 9'999'999'999;

// The value of "connect-timeout-ms" for `timeout`: whole milliseconds, the fraction dropped, at
// most kMaxTimeoutMs.
std::string connect_timeout_ms(std::chrono::nanoseconds timeout);

// POST to `url` with "content-type: application/proto", "connect-protocol-version: 1",
// "connect-timeout-ms" and "accept-encoding: gzip"; the request itself is not compressed.
HttpRequest connect_unary_request(std::string url, std::string message,
                                  std::chrono::nanoseconds timeout);

// The answer's message bytes, or the ConnectError it stands for:
// - no answer: kDeadline is deadline_exceeded "client-side deadline exceeded", a transport
//   failure unavailable with curl's text;
// - a 2xx answer: its body, inflated when it says "content-encoding: gzip" (a body that does not
//   inflate is data_loss, carrying the answer's headers); a body over the bound is
//   resource_exhausted; a content type other than "application/proto" is internal;
// - any other status: the Connect error in its JSON body (code and message; an unknown code
//   follows the status), else the status's code with "HTTP error {status}: {body}" (the body as
//   UTF-8, invalid sequences replaced), or "HTTP error {status}" when a gzip body does not
//   inflate.
// Every error made from an answer keeps its HTTP status.
Result<std::string, ConnectError> connect_unary_answer(ExchangeResult result);

// Inflates a gzip body, at most `limit` bytes of output. `cut` says what happens past the limit:
// true keeps the first `limit` bytes, false fails with "too large".
Result<std::string, std::string> gunzip(std::string_view body, size_t limit, bool cut);

}  // namespace vorlan::upload
