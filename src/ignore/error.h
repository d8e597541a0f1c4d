// IgnoreError is the one error type of the ignore-rules library (rule files, the directory matcher
// chain, the parallel walker). An error names what went wrong and is wrapped, layer by layer, with
// the line number, the file path and the walk depth at which it happened; its text is built from
// those layers, outside in: "path: line 3: error parsing glob 'x': ...".
//
// Failures of single rule lines are soft: they travel beside a usable result, collected by a
// PartialErrorBuilder.
//
// Value type: immutable once built, cheap to copy (inner errors are shared), safe to share
// between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/io_error.h"

namespace vorlan::ignore {

class IgnoreError {
 public:
  enum class Kind : uint8_t {
    kPartial,               // several soft errors of one operation
    kWithLineNumber,        // on this line (from 1) of a rule file
    kWithPath,              // concerns this file or directory
    kWithDepth,             // at this depth of a walk
    kLoop,                  // a symbolic link leads back to a directory above it
    kIo,                    // reading a file or directory failed
    kGlob,                  // a pattern that does not compile
    kUnrecognizedFileType,  // a file-type name without definition
    kInvalidDefinition,     // a file-type definition not of the form type:glob
  };

  static IgnoreError partial(std::vector<IgnoreError> errors);
  static IgnoreError io(base::IoError error);
  // `glob` is the pattern when known; `err` describes the fault.
  static IgnoreError glob(std::optional<std::string> glob, std::string err);
  static IgnoreError loop(std::string ancestor, std::string child);
  static IgnoreError unrecognized_file_type(std::string name);
  static IgnoreError invalid_definition();

  // Wrappers; the wrapped error is not inspected (a Partial is wrapped as a whole).
  static IgnoreError with_path(IgnoreError err, std::string_view path);
  static IgnoreError with_depth(IgnoreError err, size_t depth);
  static IgnoreError with_line_number(IgnoreError err, uint64_t line);
  // The tag of an error found on `line` of the rule file `path`: WithLineNumber, then, unless
  // `path` is empty, WithPath around it.
  static IgnoreError tagged(IgnoreError err, std::string_view path, uint64_t line);

  Kind kind() const { return kind_; }
  // Partial: the listed errors.
  const std::vector<IgnoreError>& errors() const { return errors_; }
  // WithLineNumber, WithPath, WithDepth: the wrapped error.
  const IgnoreError& inner() const { return *inner_; }
  uint64_t line() const { return number_; }
  size_t depth() const { return static_cast<size_t>(number_); }
  // WithPath: the path; Loop: the ancestor; Glob: the fault; UnrecognizedFileType: the name.
  const std::string& text() const { return text_; }
  // Loop: the child; Glob: the pattern, when known.
  const std::optional<std::string>& second() const { return second_; }
  const std::optional<base::IoError>& io_error() const { return io_; }

  // True for Io, for a WithLineNumber/WithPath/WithDepth around an I/O error, and for a Partial
  // of exactly one I/O error.
  bool is_io() const;

  // The display text.
  std::string message() const;
  // The debug form, starting with the variant name.
  std::string debug() const;

 private:
  explicit IgnoreError(Kind kind) : kind_(kind) {}
  Kind kind_;
  uint64_t number_ = 0;
  std::string text_;
  std::optional<std::string> second_;
  std::optional<base::IoError> io_;
  std::shared_ptr<const IgnoreError> inner_;
  std::vector<IgnoreError> errors_;
};

// Collects the soft errors of one operation, in order.
class PartialErrorBuilder {
 public:
  void push(IgnoreError err) { errors_.push_back(std::move(err)); }
  // Keeps `err` unless it is absent or counts as an I/O error (IgnoreError::is_io).
  void maybe_push_ignore_io(std::optional<IgnoreError> err);
  void maybe_push(std::optional<IgnoreError> err);
  bool empty() const { return errors_.empty(); }

  // None when empty, the single error itself, or a Partial of all of them in push order.
  std::optional<IgnoreError> into_error_option() &&;

 private:
  std::vector<IgnoreError> errors_;
};

}  // namespace vorlan::ignore
