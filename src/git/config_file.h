// A reader of Git configuration files that keeps what the file says as it says it: every section
// header occurrence in file order (a section written twice comes back twice), the section,
// subsection and key names with their letter case, and each value as git reads it (quotes
// removed, escapes resolved, continuation lines joined, comments and surrounding whitespace
// dropped). Include directives are not followed: include and includeIf are plain sections.
//
// What git refuses to read is refused here too (a "[" without "]", an unterminated quote, an
// unknown escape, a key that does not start with a letter, ...). A NUL byte anywhere is refused as
// well: git would cut the value short at it, so such a file cannot be read faithfully.
//
// Pure functions over bytes; any thread may call them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.h"

namespace vorlan::git {

struct ConfigEntry {
  std::string key;  // as spelled in the file
  // The value as git reads it. Absent when the key stands alone on its line, which git reads as
  // true; "key =" with nothing after it is the empty value instead.
  std::optional<std::string> value;

  bool operator==(const ConfigEntry&) const = default;
};

struct ConfigSection {
  std::string name;  // as spelled; in the dotted form, the part before the first dot
  // Absent when the header has no subsection. From `[name "sub"]` (escapes resolved, case kept)
  // or from the older dotted form `[name.sub]`, which git reads with `sub` in lower case.
  std::optional<std::string> subsection;
  bool dotted = false;  // the header used the dotted form
  std::vector<ConfigEntry> entries;

  bool operator==(const ConfigSection&) const = default;
};

struct ConfigFile {
  // Sections in file order. Entries written before the first section header are checked but not
  // kept: no section owns them.
  std::vector<ConfigSection> sections;
};

struct ConfigSyntaxError {
  size_t line = 0;  // 1-based line on which reading stopped

  // "bad config line {line}"
  std::string message() const;
};

Result<ConfigFile, ConfigSyntaxError> parse_config(std::string_view bytes);

}  // namespace vorlan::git
