// BaselineMarker describes the secondary index that one codebase published in a shared root, so
// that another codebase of the same working tree can adopt it: whose root, which ignore
// configuration filtered it, how many entries it has, when it was published and how old the
// index file was. It is stored as the text file "baseline.marker": five "key=value" lines.
//
// Value type; safe to copy and share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlan::storage {

struct BaselineMarker {
  std::string root_key;
  std::string ignore_config_hash;
  uint64_t index_entry_count = 0;
  int64_t published_at = 0;      // seconds since the epoch
  int64_t index_written_at = 0;  // seconds since the epoch; 0 when unknown

  // The five lines, each ended by a line feed, in field order.
  std::string to_text() const;

  // Reads marker text leniently: lines in any order, blank lines, surrounding white space,
  // carriage returns and unknown keys are fine; the last occurrence of a key decides, and a
  // number that does not parse leaves its field unset. Nothing unless all five fields are set.
  static std::optional<BaselineMarker> parse(std::string_view text);

  friend bool operator==(const BaselineMarker&, const BaselineMarker&) = default;
};

}  // namespace vorlan::storage
