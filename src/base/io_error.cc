/*
 * Sorts errno values into kinds and renders errors as text. A nonzero os_code_ marks a system
 * error, whose text is looked up anew by each message() or debug() call; zero marks a custom
 * error, which carries its own text_. So from_errno needs a nonzero code: 0 would be rendered as a
 * custom error with empty text.
 */
#include "src/base/io_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vorlan::base {
namespace {

// Codes without a case, such as ENOSPC, become kOther, and the number stays available through
// os_code(). kInvalidData, kUnexpectedEof and kWriteZero have no errno here and arise only through
// custom().
IoErrorKind kind_of(int code) {
  switch (code) {
    case ENOENT:
      return IoErrorKind::kNotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::kPermissionDenied;
    case EEXIST:
      return IoErrorKind::kAlreadyExists;
    // On Linux EAGAIN has the same value, so a separate case for it would not compile.
    case EWOULDBLOCK:
      return IoErrorKind::kWouldBlock;
    case EINVAL:
      return IoErrorKind::kInvalidInput;
    case EINTR:
      return IoErrorKind::kInterrupted;
    case EISDIR:
      return IoErrorKind::kIsADirectory;
    case ENOTDIR:
      return IoErrorKind::kNotADirectory;
    default:
      return IoErrorKind::kOther;
  }
}

std::string strerror_text(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return ::strerror_r(code, buf, sizeof buf);
}

}  // namespace

const char* io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::kNotFound:
      return "NotFound";
    case IoErrorKind::kPermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::kAlreadyExists:
      return "AlreadyExists";
    case IoErrorKind::kWouldBlock:
      return "WouldBlock";
    case IoErrorKind::kInvalidInput:
      return "InvalidInput";
    case IoErrorKind::kInvalidData:
      return "InvalidData";
    case IoErrorKind::kUnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::kWriteZero:
      return "WriteZero";
    case IoErrorKind::kInterrupted:
      return "Interrupted";
    case IoErrorKind::kIsADirectory:
      return "IsADirectory";
    case IoErrorKind::kNotADirectory:
      return "NotADirectory";
    case IoErrorKind::kOther:
      return "Other";
  }
  // Reached only by a value outside the enumeration. The switch has no default, which lets the
  // compiler warn when a new kind lacks a name.
  return "Other";
}

IoError IoError::from_errno(int code) { return IoError(kind_of(code), code, {}); }
// Call it right after the failure, before anything else can overwrite errno.
IoError IoError::last() { return from_errno(errno); }
IoError IoError::custom(IoErrorKind kind, std::string text) {
  return IoError(kind, 0, std::move(text));
}

std::string IoError::message() const {
  if (os_code_ != 0) return fmt::format("{} (os error {})", strerror_text(os_code_), os_code_);
  return text_;
}

std::string IoError::debug() const {
  if (os_code_ != 0) {
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", os_code_,
                       io_error_kind_name(kind_), strerror_text(os_code_));
  }
  return fmt::format("Custom {{ kind: {}, error: \"{}\" }}", io_error_kind_name(kind_), text_);
}

}  // namespace vorlan::base
