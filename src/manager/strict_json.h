// StrictJson is a JSON value as the snapshot metadata reader needs to see it, which a plain JSON
// document does not show: every member of an object in order, duplicate keys included; integers
// told from other numbers, and non-negative from negative ones (so "v": 1.0 and "v": -0 can be
// refused); and only the top levels kept. Below `kept_depth` levels a value is summarised by its
// kind alone, so a deep or large value costs nothing beyond the parse.
//
// The text reader is strict JSON: no comments, no byte order mark, nothing but whitespace after
// the value, no NUL byte anywhere, strings of valid UTF-8 without lone surrogates, and a number
// beyond the range of a double is a syntax error.
//
// Value type; immutable once built, safe to share between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/base/result.h"

namespace vorlan::manager {

struct StrictJson {
  enum class Kind : uint8_t {
    kNull,
    kBool,
    kUnsigned,
    kNegative,
    kFloat,
    kString,
    kArray,
    kObject
  };
  struct Member;

  Kind kind = Kind::kNull;
  bool boolean = false;
  uint64_t unsigned_value = 0;  // kUnsigned: an integer without minus sign
  int64_t negative_value = 0;   // kNegative: an integer with minus sign ("-0" included)
  double float_value = 0;  // kFloat: a number with fraction or exponent, or too long an integer
  std::string string;      // kString
  // kArray, kObject: the elements or members, in order; empty once the depth limit is reached
  // (`summarised` tells that apart from an empty container).
  std::vector<StrictJson> items;
  std::vector<Member> members;
  bool summarised = false;

  bool is_number() const {
    return kind == Kind::kUnsigned || kind == Kind::kNegative || kind == Kind::kFloat;
  }
  // Any number as a double (integers rounded to the nearest double).
  double number() const;
  // "null", "a boolean", "an integer", "a number", "a string", "an array", "an object": for the
  // texts of refusals.
  std::string_view kind_name() const;
};

struct StrictJson::Member {
  std::string key;
  StrictJson value;
};

struct JsonSyntaxError {
  std::string text;
};

// Reads `text` as one JSON value, keeping `kept_depth` levels below the top: 0 keeps only the
// top value's kind (and scalar), 1 also its elements or members, and so on.
Result<StrictJson, JsonSyntaxError> parse_strict_json(std::string_view text, int kept_depth);

// The same view of a value that is already parsed (whose object keys are therefore unique).
StrictJson strict_json_from(const nlohmann::json& value, int kept_depth);

}  // namespace vorlan::manager
