// IoError is an operating-system or I/O failure: an errno value (its text is the system's), or a
// kind with a custom message (for example "failed to write whole buffer").
//
// Value type; safe to copy and to share between threads.
#pragma once

#include <cstdint>
#include <string>

#include "src/base/cause.h"

namespace vorlan::base {

enum class IoErrorKind : uint8_t {
  kNotFound,
  kPermissionDenied,
  kAlreadyExists,
  kWouldBlock,
  kInvalidInput,
  kInvalidData,
  kUnexpectedEof,
  kWriteZero,
  kInterrupted,
  kIsADirectory,
  kNotADirectory,
  kOther,
};

class IoError final : public Cause {
 public:
  // An error from the operating system; the kind is derived from the errno value.
  static IoError from_errno(int code);
  // The current errno.
  static IoError last();
  // An error with a kind and a text of our own.
  static IoError custom(IoErrorKind kind, std::string text);

  IoErrorKind kind() const { return kind_; }
  // The errno value, or 0 for a custom error.
  int os_code() const { return os_code_; }

  // "No such file or directory (os error 2)", or the custom text.
  std::string message() const override;
  // "Os { code: 2, kind: NotFound, message: \"...\" }" or "Custom { kind: ..., error: \"...\" }".
  std::string debug() const override;

 private:
  IoError(IoErrorKind kind, int os_code, std::string text)
      : kind_(kind), os_code_(os_code), text_(std::move(text)) {}
  IoErrorKind kind_;
  int os_code_;
  std::string text_;
};

const char* io_error_kind_name(IoErrorKind kind);

}  // namespace vorlan::base
