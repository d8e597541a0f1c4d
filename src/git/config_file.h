// A reader of Git configuration files that keeps what the file says as it says it: every section
// header occurrence in file order (a section written twice comes back twice), the section,
// subsection and key names with their letter case, and each value as git reads it (quotes
// removed, escapes resolved, continuation lines joined, comments and surrounding whitespace
// dropped). Include directives are not followed: include and includeIf are plain sections.
//
// What git refuses to read is refused here too (a "[" without "]", an unterminated quote, an
// unknown escape, a key that does not start with a letter, ...). A NUL byte anywhere is refused as
// well: git would cut the value short at it, so such a file cannot be read faithfully. Asked to
// (NulBytes::kAsGit), the reader takes NUL bytes where git does instead, for git's verdict on a
// file: in a value, a subsection or a comment (where they are kept as read).
//
// `read_config` streams what it reads to a visitor and keeps nothing, so memory stays bounded by
// the longest entry however many sections a (possibly hostile) file holds; `parse_config` builds
// the whole file from it.
//
// Pure functions over bytes; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Receives what `read_config` finds, in file order, as it reads it. Owned by the caller.
class ConfigVisitor {
 public:
  virtual ~ConfigVisitor() = default;
  // A section header; `section.entries` is empty, its entries follow through `on_entry`.
  virtual void on_section(const ConfigSection& section) = 0;
  // An entry of the section last announced. Entries before the first header are not reported.
  virtual void on_entry(const ConfigEntry& entry) = 0;
};

// What read_config does with a NUL byte.
enum class NulBytes : uint8_t {
  kRefused,  // anywhere
  kAsGit,    // a character like any other in a value, a subsection or a comment; elsewhere, as
             // any character git does not expect there, a syntax error
};

// Reads `bytes` in one pass, telling `visitor` of each section and entry as soon as it is read.
// On a syntax error the visitor has already seen everything before the faulty line.
Result<void, ConfigSyntaxError> read_config(std::string_view bytes, ConfigVisitor& visitor,
                                            NulBytes nul = NulBytes::kRefused);

// The whole file at once.
Result<ConfigFile, ConfigSyntaxError> parse_config(std::string_view bytes);

}  // namespace vorlan::git
