// FormatError is a malformed Git file structure found by the readers of src/git (a pack index
// that does not parse, an entry header that does not decode, a delta that does not apply). Its
// text says what was wrong; the engine errors wrap it as their cause.
//
// Value type; safe to copy and to share between threads.
#pragma once

#include <string>

#include "src/base/cause.h"

namespace vorlan::git {

class FormatError final : public base::Cause {
 public:
  explicit FormatError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }
  std::string debug() const override { return "FormatError(\"" + text_ + "\")"; }

 private:
  std::string text_;
};

// A shared FormatError, the form in which it travels as a cause.
inline base::CausePtr format_error(std::string text) {
  return base::share_cause(FormatError(std::move(text)));
}

}  // namespace vorlan::git
