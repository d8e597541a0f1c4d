// The codebase id the backend gets: a codebase UUID text in any standard form (hyphenated, 32
// digits without hyphens, braced, or as a "urn:uuid:" URN; digits in either case) rewritten in
// hyphenated lower case, 36 characters. The uploader's tables keep the text as it came.
//
// Pure function; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlan::upload {

// None when `text` is no UUID.
std::optional<std::string> parse_codebase_id(std::string_view text);

}  // namespace vorlan::upload
