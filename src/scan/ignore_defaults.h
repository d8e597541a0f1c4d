// The built-in ignore patterns that every codebase starts from, and the fingerprint of a
// codebase's ignore configuration.
//
// kDefaultIgnorePatterns is part of the stored format: the same bytes are hashed into every
// fingerprint and copied into the ignore-configuration blob of each snapshot, so they must never
// change silently.
//
// Pure constants and functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "src/base/ignore_config.h"

namespace vorlan::scan {

// 82 gitignore lines of 678 bytes, each ended by a line feed; no blank or comment line.
extern const std::string_view kDefaultIgnorePatterns;

// The fingerprint of `config`: 16 lower-case hexadecimal digits, the first eight bytes (read as a
// little-endian integer) of the SHA-256 of: the recipe version 1 as four little-endian bytes, the
// default patterns, each extra pattern followed by a line feed (blank or unparsable ones too),
// and "1" or "0" for `respect_git`. Reads nothing from disk; never fails.
std::string ignore_config_hash(const IgnoreConfig& config);

}  // namespace vorlan::scan
