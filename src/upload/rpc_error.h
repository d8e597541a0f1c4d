// RpcError is the error of the backend client: of building a client and of every call. Each
// variant carries a message text (empty when there is none); the Connect code and the HTTP
// status of the answer it came from ride along, so that callers can tell a rate limit apart
// whatever the body said. ConnectError is what one Connect exchange failed with, before it is
// mapped: a code, a message, and the answer's HTTP status and headers.
//
// Value types; safe to copy and to share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlan::upload {

// The Connect protocol's error codes, with their wire numbers.
enum class ConnectCode : uint8_t {
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// "canceled", "unknown", ..., "unauthenticated": the code's name on the wire.
std::string_view connect_code_name(ConnectCode code);
// The code a wire name stands for; none for a name that is no code.
std::optional<ConnectCode> connect_code_from_name(std::string_view name);
// The code that an HTTP status means when the answer carries no Connect error: 400 internal,
// 401 unauthenticated, 403 permission_denied, 404 unimplemented, 408 deadline_exceeded, 429,
// 502, 503 and 504 unavailable, any other unknown.
ConnectCode connect_code_from_http_status(long status);

// One header of an HTTP message; names are kept as they came, compared ignoring ASCII case.
using HeaderField = std::pair<std::string, std::string>;

struct ConnectError {
  ConnectCode code = ConnectCode::kUnknown;
  std::string message;
  long http_status = 0;              // 0 when the failure came with no HTTP answer
  std::vector<HeaderField> headers;  // the answer's headers; empty when there was none
};

enum class RpcErrorKind : uint8_t {
  kUnavailable,
  kResourceExhausted,
  kInternal,
  kCorruptCompressedResponse,
  kDeadlineExceeded,
  kCanceled,
  kInvalidConfig,
  kInvalidArgument,
  kInvalidResponse,
  kUnauthenticated,
  kPermissionDenied,
  kNotFound,
  kAlreadyExists,
  kFailedPrecondition,
  kUnlimitedChunkTimeout,
  kOther,
};

struct RpcError {
  RpcErrorKind kind = RpcErrorKind::kOther;
  std::string message;
  // The Connect code the error came from (kOther: the code it stands for); none for errors the
  // client makes itself (kInvalidConfig, kInvalidResponse).
  std::optional<ConnectCode> code;
  long http_status = 0;  // the HTTP status of the answer, 0 when there was none

  // Maps a failed exchange. A data_loss error becomes kCorruptCompressedResponse only when its
  // answer declared content type "application/proto" (parameters and letter case aside) and
  // content encoding "gzip": that is a successful answer whose body did not inflate.
  static RpcError from(const ConnectError& error);

  static RpcError invalid_config(std::string message);
  static RpcError invalid_response(std::string message);

  // "Unavailable(\"busy\")", "Other(data_loss, \"...\")": the variant name first.
  std::string debug() const;

  friend bool operator==(const RpcError&, const RpcError&) = default;
};

const char* rpc_error_kind_name(RpcErrorKind kind);

// `s` in double quotes, with the usual escapes of a quoted string ("\"", "\\", "\n", ...).
std::string quote_text(std::string_view s);

// The first value of header `name` (ASCII case ignored), or none.
const std::string* find_header(const std::vector<HeaderField>& headers, std::string_view name);

}  // namespace vorlan::upload
