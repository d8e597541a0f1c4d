/*
 * Builds errors as small trees and renders them as text. A leaf holds an I/O error, a bad glob, a
 * symlink loop or a file-type fault; wrappers add a line, path or depth around one inner error,
 * and a partial error holds a list. All kinds share the same few fields, so the kind set by the
 * factory decides what each field means, and the classifying and rendering methods switch on it
 * and recurse inwards. The builder at the end gathers soft errors and collapses them into at most
 * one.
 */
#include "src/ignore/error.h"

#include <fmt/format.h>

#include "src/base/utf8.h"

namespace vorlan::ignore {

// Takes the list as it is: an empty one gives an empty message, and a single error stays wrapped
// as a partial, unlike in into_error_option.
IgnoreError IgnoreError::partial(std::vector<IgnoreError> errors) {
  IgnoreError e(Kind::kPartial);
  e.errors_ = std::move(errors);
  return e;
}

IgnoreError IgnoreError::io(base::IoError error) {
  IgnoreError e(Kind::kIo);
  e.io_ = std::move(error);
  return e;
}

IgnoreError IgnoreError::glob(std::optional<std::string> glob, std::string err) {
  IgnoreError e(Kind::kGlob);
  e.text_ = std::move(err);
  e.second_ = std::move(glob);
  return e;
}

// The ancestor goes into text_ and the child into second_. message() and debug() dereference
// second_ unchecked for this kind, so it must be set here.
IgnoreError IgnoreError::loop(std::string ancestor, std::string child) {
  IgnoreError e(Kind::kLoop);
  e.text_ = std::move(ancestor);
  e.second_ = std::move(child);
  return e;
}

IgnoreError IgnoreError::unrecognized_file_type(std::string name) {
  IgnoreError e(Kind::kUnrecognizedFileType);
  e.text_ = std::move(name);
  return e;
}

IgnoreError IgnoreError::invalid_definition() { return IgnoreError(Kind::kInvalidDefinition); }

// inner_ is filled only by the three with_ wrappers, and is_io(), message() and debug()
// dereference it without a null test for those kinds.
IgnoreError IgnoreError::with_path(IgnoreError err, std::string_view path) {
  IgnoreError e(Kind::kWithPath);
  e.text_ = std::string(path);
  e.inner_ = std::make_shared<const IgnoreError>(std::move(err));
  return e;
}

IgnoreError IgnoreError::with_depth(IgnoreError err, size_t depth) {
  IgnoreError e(Kind::kWithDepth);
  // Shares number_ with the line number; only the kind tells the two apart.
  e.number_ = depth;
  e.inner_ = std::make_shared<const IgnoreError>(std::move(err));
  return e;
}

IgnoreError IgnoreError::with_line_number(IgnoreError err, uint64_t line) {
  IgnoreError e(Kind::kWithLineNumber);
  e.number_ = line;
  e.inner_ = std::make_shared<const IgnoreError>(std::move(err));
  return e;
}

IgnoreError IgnoreError::tagged(IgnoreError err, std::string_view path, uint64_t line) {
  IgnoreError e = with_line_number(std::move(err), line);
  if (path.empty()) return e;
  return with_path(std::move(e), path);
}

bool IgnoreError::is_io() const {
  switch (kind_) {
    case Kind::kIo:
      return true;
    case Kind::kWithLineNumber:
    case Kind::kWithPath:
    case Kind::kWithDepth:
      return inner_->is_io();
    case Kind::kPartial:
      // The size test comes first, so an empty partial gives false without touching errors_[0].
      // Two I/O errors together also give false.
      return errors_.size() == 1 && errors_[0].is_io();
    default:
      return false;
  }
}

std::string IgnoreError::message() const {
  switch (kind_) {
    case Kind::kPartial: {
      std::string out;
      for (size_t i = 0; i < errors_.size(); ++i) {
        if (i > 0) out += '\n';
        out += errors_[i].message();
      }
      return out;
    }
    case Kind::kWithLineNumber:
      return fmt::format("line {}: {}", number_, inner_->message());
    case Kind::kWithPath:
      // Paths may hold bytes that are not UTF-8, so they are converted before being put into the
      // text.
      return fmt::format("{}: {}", base::utf8_lossy(text_), inner_->message());
    case Kind::kWithDepth:
      // The depth is left out of the display text; debug() shows it.
      return inner_->message();
    case Kind::kLoop:
      return fmt::format("File system loop found: {} points to an ancestor {}",
                         base::utf8_lossy(*second_), base::utf8_lossy(text_));
    case Kind::kIo:
      return io_->message();
    case Kind::kGlob:
      // Without a known pattern the fault text stands alone, with no "error parsing glob" prefix.
      if (!second_) return text_;
      return fmt::format("error parsing glob '{}': {}", *second_, text_);
    case Kind::kUnrecognizedFileType:
      return fmt::format("unrecognized file type: {}", text_);
    case Kind::kInvalidDefinition:
      return "invalid definition (format is type:glob, e.g., html:*.html)";
  }
  return {};
}

std::string IgnoreError::debug() const {
  switch (kind_) {
    case Kind::kPartial: {
      std::string out = "Partial([";
      for (size_t i = 0; i < errors_.size(); ++i) {
        if (i > 0) out += ", ";
        out += errors_[i].debug();
      }
      return out + "])";
    }
    case Kind::kWithLineNumber:
      return fmt::format("WithLineNumber {{ line: {}, err: {} }}", number_, inner_->debug());
    case Kind::kWithPath:
      return fmt::format("WithPath {{ path: {:?}, err: {} }}", base::utf8_lossy(text_),
                         inner_->debug());
    case Kind::kWithDepth:
      return fmt::format("WithDepth {{ depth: {}, err: {} }}", number_, inner_->debug());
    case Kind::kLoop:
      return fmt::format("Loop {{ ancestor: {:?}, child: {:?} }}", base::utf8_lossy(text_),
                         base::utf8_lossy(*second_));
    case Kind::kIo:
      return fmt::format("Io({})", io_->debug());
    case Kind::kGlob:
      return fmt::format("Glob {{ glob: {}, err: {:?} }}",
                         second_ ? fmt::format("Some({:?})", *second_) : std::string("None"),
                         text_);
    case Kind::kUnrecognizedFileType:
      return fmt::format("UnrecognizedFileType({:?})", text_);
    case Kind::kInvalidDefinition:
      return "InvalidDefinition";
  }
  return {};
}

// Wrapped I/O errors are dropped too, but a partial of two or more errors is kept even when all of
// them are I/O errors.
void PartialErrorBuilder::maybe_push_ignore_io(std::optional<IgnoreError> err) {
  if (err && !err->is_io()) errors_.push_back(std::move(*err));
}

void PartialErrorBuilder::maybe_push(std::optional<IgnoreError> err) {
  if (err) errors_.push_back(std::move(*err));
}

// Moves the errors out, hence the rvalue qualifier; the builder's contents should not be relied on
// afterwards. A single error is returned unwrapped, so its kind and is_io() result stay directly
// visible to the caller.
std::optional<IgnoreError> PartialErrorBuilder::into_error_option() && {
  if (errors_.empty()) return std::nullopt;
  if (errors_.size() == 1) return std::move(errors_[0]);
  return IgnoreError::partial(std::move(errors_));
}

}  // namespace vorlan::ignore
