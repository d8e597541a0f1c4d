// Pattern is one parsed gitignore glob: validated by our own parser and compiled either into a
// simple shape that a hash lookup can answer (a literal path, a literal base name, "**/*.ext", a
// base-name prefix) or into a regular expression over raw bytes for a regex set.
//
// Glob meaning: "*" is any run of bytes without "/", "?" one byte other than "/", "**" as a whole
// component spans directories, "[...]" a class (may match "/"), "{a,b}" alternation (empty
// alternatives dropped), "\" escapes. Case-insensitive matching folds ASCII letters only.
// Rejected: an open class, a reversed range, "}" without "{", "{" without "}", nested groups, a
// trailing "\".
//
// Value type; immutable after parse; safe to share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/result.h"

namespace vorlan::ignore {

class Pattern {
 public:
  enum class Shape : uint8_t {
    kLiteral,         // the whole path equals `literal()`
    kBasename,        // the base name equals `literal()`
    kExtension,       // the base name ends with "." + `literal()` ("**/*.ext")
    kBasenamePrefix,  // the base name starts with `literal()` ("**/prefix*")
    kBasenameSuffix,  // the base name ends with `literal()` ("**/*suffix")
    kRegex,           // only the regular expression answers
  };

  // Parses `glob`; the error text describes the fault.
  static Result<Pattern, std::string> parse(std::string_view glob, bool case_insensitive);

  Shape shape() const { return shape_; }
  const std::string& literal() const { return literal_; }
  // A regular expression (RE2 syntax, for Latin-1 matching, no anchors) equivalent to the glob.
  const std::string& regex() const { return regex_; }
  // Cheap necessary conditions for a regex match: the path starts with `required_prefix()`, or
  // contains `required_literal()`; both empty when nothing is known.
  const std::string& required_prefix() const { return required_prefix_; }
  const std::string& required_literal() const { return required_literal_; }
  // Whether the glob is "**/" followed by a part that matches no "/": it then matches the base
  // name alone, and `required_literal()` must be found within the base name.
  bool matches_base_name() const { return matches_base_name_; }

 private:
  Shape shape_ = Shape::kRegex;
  std::string literal_;
  std::string regex_;
  std::string required_prefix_;
  std::string required_literal_;
  bool matches_base_name_ = false;
};

}  // namespace vorlan::ignore
