// Validation of Git reference names, with the rules of `git check-ref-format` (no options): at
// least two components separated by "/", no component that starts with "." or ends with
// ".lock", no "..", no "@{", no control character, space, "~", "^", ":", "?", "*", "[" or
// backslash, no leading, trailing or doubled "/", no trailing ".", and not "@" alone.
//
// Free functions; safe to call from any thread.
#pragma once

#include <string_view>

#include "src/base/cause.h"
#include "src/base/result.h"

namespace vorlan::git {

// Nothing when `name` is a valid full reference name; otherwise a cause saying which rule fails.
Result<void, base::CausePtr> check_ref_name(std::string_view name);

}  // namespace vorlan::git
