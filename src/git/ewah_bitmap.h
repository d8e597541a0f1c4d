// Decoding of Git's EWAH-compressed bitmaps, the form in which a split index names the entries of
// its shared index that it deletes or replaces.
//
// The serialised form: the bit count and the number of 64-bit words (both 32-bit big-endian), the
// words (64-bit big-endian), and the position of the last marker word (32-bit). The words are a
// sequence of marker words, each followed by its literal words; a marker holds the run bit (bit
// 0), the run length in words (bits 1 to 32) and the number of literal words after it (bits 33 to
// 63). Bit i of the bitmap is bit i % 64 of word i / 64, least significant bit first.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.h"

namespace vorlan::git {

// Decodes one bitmap from the front of `data` and advances `data` past it. `limit` is the number
// of bits that may be set: the result has exactly `limit` flags, and a bitmap that sets a bit at
// or beyond `limit`, or that is cut short, is an error (its text says what is wrong).
Result<std::vector<bool>, std::string> decode_ewah(std::string_view& data, size_t limit);

}  // namespace vorlan::git
