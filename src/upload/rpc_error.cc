/*
 * Turns a failed Connect exchange into the client's own error value and renders such values as
 * text. Wire names and HTTP statuses resolve to a ConnectCode, from which RpcError::from picks the
 * kind; the answer's headers matter to that choice only for data_loss. debug() then joins the
 * kind's name, the code's name where the kind alone says too little, and the quoted message. No
 * function here keeps mutable state, so calls may come in any order.
 */
#include "src/upload/rpc_error.h"

#include <fmt/format.h>

#include <array>

namespace vorlan::upload {
namespace {

// Indexed by the numeric value of ConnectCode, so the order must follow the enum. The codes run
// from 1 to 16; slot 0 belongs to none of them and only keeps the index equal to the wire number.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "",
    "canceled",
    "unknown",
    "invalid_argument",
    "deadline_exceeded",
    "not_found",
    "already_exists",
    "permission_denied",
    "resource_exhausted",
    "failed_precondition",
    "aborted",
    "out_of_range",
    "unimplemented",
    "internal",
    "unavailable",
    "data_loss",
    "unauthenticated",
};

// An empty string passes; one byte of 0x80 or above, as in UTF-8 text, fails the whole value.
bool visible_ascii_or_tab(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// The result points into the storage of `s` and must not outlive it. Input of blanks alone ends as
// an empty view, which is why each loop tests empty() before front() or back().
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // Equal lengths are what lets the loop index `b` by the size of `a`.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z only, independent of the locale; other bytes must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A successful answer whose gzip body would not inflate: its headers say so.
bool is_corrupt_compressed_answer(const std::vector<HeaderField>& headers) {
  const std::string* type = find_header(headers, "content-type");
  const std::string* encoding = find_header(headers, "content-encoding");
  if (type == nullptr || encoding == nullptr) return false;
  if (!visible_ascii_or_tab(*type) || !visible_ascii_or_tab(*encoding)) return false;
  std::string_view media = *type;
  // Without a ';' find gives npos and substr keeps the whole value. Trimming comes after the cut,
  // so "application/proto ; x=1" also loses the blank before the semicolon.
  media = trim(media.substr(0, media.find(';')));
  return equals_ignoring_case(media, "application/proto") &&
         equals_ignoring_case(trim(*encoding), "gzip");
}

}  // namespace

std::string quote_text(std::string_view s) {
  std::string out = "\"";
  // Unsigned, because a negative char would fall under the c < 0x20 test and bytes of UTF-8 text
  // would be escaped one by one.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

// `code` must be one of the enumerators, since its value indexes the table unchecked.
std::string_view connect_code_name(ConnectCode code) { return kCodeNames[size_t(code)]; }

std::optional<ConnectCode> connect_code_from_name(std::string_view name) {
  // Starts at 1 because slot 0 is no code. The match is exact, so "Canceled" finds nothing.
  for (size_t i = 1; i < kCodeNames.size(); ++i) {
    if (kCodeNames[i] == name) return ConnectCode(i);
  }
  return std::nullopt;
}

ConnectCode connect_code_from_http_status(long status) {
  switch (status) {
    case 400:
      return ConnectCode::kInternal;
    case 401:
      return ConnectCode::kUnauthenticated;
    case 403:
      return ConnectCode::kPermissionDenied;
    case 404:
      return ConnectCode::kUnimplemented;
    case 408:
      return ConnectCode::kDeadlineExceeded;
    // A 429 becomes unavailable, not resource_exhausted; only the http_status kept in the error
    // still tells it from a 503.
    case 429:
    case 502:
    case 503:
    case 504:
      return ConnectCode::kUnavailable;
    default:
      return ConnectCode::kUnknown;
  }
}

// The pointer leads into `headers`, so it is valid only while that vector lives unchanged.
const std::string* find_header(const std::vector<HeaderField>& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (equals_ignoring_case(n, name)) return &v;
  }
  return nullptr;
}

RpcError RpcError::from(const ConnectError& error) {
  // `kind` starts as kOther and the switch overrides it. With no default label there, a new
  // ConnectCode needs a case of its own or it stays kOther.
  RpcError out{.message = error.message, .code = error.code, .http_status = error.http_status};
  switch (error.code) {
    case ConnectCode::kUnavailable:
      out.kind = RpcErrorKind::kUnavailable;
      break;
    case ConnectCode::kResourceExhausted:
      out.kind = RpcErrorKind::kResourceExhausted;
      break;
    case ConnectCode::kInternal:
      out.kind = RpcErrorKind::kInternal;
      break;
    case ConnectCode::kDeadlineExceeded:
      out.kind = RpcErrorKind::kDeadlineExceeded;
      break;
    case ConnectCode::kCanceled:
      out.kind = RpcErrorKind::kCanceled;
      break;
    case ConnectCode::kInvalidArgument:
      out.kind = RpcErrorKind::kInvalidArgument;
      break;
    case ConnectCode::kUnauthenticated:
      out.kind = RpcErrorKind::kUnauthenticated;
      break;
    case ConnectCode::kPermissionDenied:
      out.kind = RpcErrorKind::kPermissionDenied;
      break;
    case ConnectCode::kNotFound:
      out.kind = RpcErrorKind::kNotFound;
      break;
    case ConnectCode::kAlreadyExists:
      out.kind = RpcErrorKind::kAlreadyExists;
      break;
    case ConnectCode::kFailedPrecondition:
      out.kind = RpcErrorKind::kFailedPrecondition;
      break;
    case ConnectCode::kDataLoss:
      out.kind = is_corrupt_compressed_answer(error.headers)
                     ? RpcErrorKind::kCorruptCompressedResponse
                     : RpcErrorKind::kOther;
      break;
    // These codes have no kind of their own. The copied `code` keeps them distinct, so debug() can
    // still print Other(aborted, "...").
    case ConnectCode::kUnknown:
    case ConnectCode::kAborted:
    case ConnectCode::kOutOfRange:
    case ConnectCode::kUnimplemented:
      out.kind = RpcErrorKind::kOther;
      break;
  }
  return out;
}

// `code` stays unset and `http_status` 0, as no answer's code stands behind this error.
RpcError RpcError::invalid_config(std::string message) {
  return RpcError{.kind = RpcErrorKind::kInvalidConfig, .message = std::move(message)};
}

RpcError RpcError::invalid_response(std::string message) {
  return RpcError{.kind = RpcErrorKind::kInvalidResponse, .message = std::move(message)};
}

const char* rpc_error_kind_name(RpcErrorKind kind) {
  switch (kind) {
    case RpcErrorKind::kUnavailable:
      return "Unavailable";
    case RpcErrorKind::kResourceExhausted:
      return "ResourceExhausted";
    case RpcErrorKind::kInternal:
      return "Internal";
    case RpcErrorKind::kCorruptCompressedResponse:
      return "CorruptCompressedResponse";
    case RpcErrorKind::kDeadlineExceeded:
      return "DeadlineExceeded";
    case RpcErrorKind::kCanceled:
      return "Canceled";
    case RpcErrorKind::kInvalidConfig:
      return "InvalidConfig";
    case RpcErrorKind::kInvalidArgument:
      return "InvalidArgument";
    case RpcErrorKind::kInvalidResponse:
      return "InvalidResponse";
    case RpcErrorKind::kUnauthenticated:
      return "Unauthenticated";
    case RpcErrorKind::kPermissionDenied:
      return "PermissionDenied";
    case RpcErrorKind::kNotFound:
      return "NotFound";
    case RpcErrorKind::kAlreadyExists:
      return "AlreadyExists";
    case RpcErrorKind::kFailedPrecondition:
      return "FailedPrecondition";
    case RpcErrorKind::kUnlimitedChunkTimeout:
      return "UnlimitedChunkTimeout";
    case RpcErrorKind::kOther:
      return "Other";
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return "Other";
}

std::string RpcError::debug() const {
  // An error of kind kOther without a code, such as a default-constructed one, takes the general
  // form below and prints Other("").
  if (kind == RpcErrorKind::kOther && code) {
    return fmt::format("Other({}, {})", connect_code_name(*code), quote_text(message));
  }
  return fmt::format("{}({})", rpc_error_kind_name(kind), quote_text(message));
}

}  // namespace vorlan::upload
