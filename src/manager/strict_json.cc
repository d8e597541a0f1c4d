/*
 * Turns JSON into a StrictJson tree cut off at a chosen depth, either from text or from an
 * nlohmann value that is already parsed. For text, parse_strict_json first refuses what nlohmann
 * would let through, then has sax_parse drive a Builder, whose callbacks grow the tree in place;
 * the result is the Builder's root, or its error text when a callback stopped the parse. For a
 * parsed value, from_value recurses and copies instead. Both routes mark a container at the depth
 * limit as summarised and leave it without elements.
 */
#include "src/manager/strict_json.h"

#include <nlohmann/json.hpp>

namespace vorlan::manager {
namespace {

// Builds the kept levels of a value from nlohmann's event stream. Containers that open at the
// last kept level are recorded as summarised and everything inside them is only counted.
class Builder {
 public:
  explicit Builder(int kept_depth) : kept_depth_(kept_depth) {}

  // As in the other callbacks, returning true lets sax_parse go on, while false ends the parse and
  // makes it return false.
  bool null() {
    return scalar([](StrictJson&) {}, StrictJson::Kind::kNull);
  }
  bool boolean(bool v) {
    return scalar([v](StrictJson& n) { n.boolean = v; }, StrictJson::Kind::kBool);
  }
  bool number_integer(nlohmann::json::number_integer_t v) {
    // The lexer gives signed integers only to numbers written with a minus sign.
    return scalar([v](StrictJson& n) { n.negative_value = v; }, StrictJson::Kind::kNegative);
  }
  bool number_unsigned(nlohmann::json::number_unsigned_t v) {
    return scalar([v](StrictJson& n) { n.unsigned_value = v; }, StrictJson::Kind::kUnsigned);
  }
  bool number_float(nlohmann::json::number_float_t v, const std::string&) {
    return scalar([v](StrictJson& n) { n.float_value = v; }, StrictJson::Kind::kFloat);
  }
  bool string(std::string& v) {
    return scalar([&v](StrictJson& n) { n.string = std::move(v); }, StrictJson::Kind::kString);
  }
  bool binary(nlohmann::json::binary_t&) {
    error_ = "unexpected binary value";
    return false;
  }
  bool start_object(std::size_t) { return open(StrictJson::Kind::kObject); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(StrictJson::Kind::kArray); }
  bool end_array() { return close(); }
  // The key waits in key_ until place() moves it into the member made for the value that follows.
  // Keys inside a summarised container are dropped, since no member will take them.
  bool key(std::string& k) {
    if (skipped_ == 0) key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  StrictJson take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Where the next value of the current container goes.
  StrictJson& place() {
    if (open_.empty()) return root_;
    StrictJson& parent = *open_.back();
    if (parent.kind == StrictJson::Kind::kArray) return parent.items.emplace_back();
    // Appending without looking for an equal key is what keeps duplicates: {"a":1,"a":2} gives two
    // members, in text order. The empty value is filled in by the caller through the returned
    // reference.
    parent.members.push_back(StrictJson::Member{std::move(key_), {}});
    return parent.members.back().value;
  }

  template <typename Fill>
  bool scalar(Fill fill, StrictJson::Kind kind) {
    if (skipped_ > 0) return true;
    StrictJson& node = place();
    node.kind = kind;
    fill(node);
    return true;
  }

  bool open(StrictJson::Kind kind) {
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    StrictJson& node = place();
    node.kind = kind;
    // With kept_depth 1, [[1,[2]],3] works out like this: the outer array opens at size 0 and is
    // pushed; the inner one opens at size 1, is summarised and sets skipped_ to 1; [2] raises it
    // to 2. The two closings bring it back to 0, so 3 lands in the outer array.
    if (static_cast<int>(open_.size()) >= kept_depth_) {
      node.summarised = true;
      skipped_ = 1;
    } else {
      // Safe to hold: a container's vector only grows while it is the innermost one open.
      open_.push_back(&node);
    }
    return true;
  }

  bool close() {
    // A summarised container was never pushed, so its own end only brings skipped_ to 0 and must
    // not pop its parent.
    if (skipped_ > 0) {
      --skipped_;
    } else {
      open_.pop_back();
    }
    return true;
  }

  const int kept_depth_;
  StrictJson root_;
  // The path from the root to the innermost open container, pointing into root_ and the vectors
  // below it.
  std::vector<StrictJson*> open_;
  int skipped_ = 0;  // containers open below the kept levels
  std::string key_;
  std::string error_;
};

StrictJson from_value(const nlohmann::json& value, int depth_left) {
  StrictJson n;
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      n.kind = StrictJson::Kind::kNull;
      break;
    case T::boolean:
      n.kind = StrictJson::Kind::kBool;
      n.boolean = value.get<bool>();
      break;
    case T::number_integer: {
      const auto v = value.get<int64_t>();
      // A parsed value may hold a non-negative number in the signed type, so the sign decides the
      // kind: a signed 7 becomes kUnsigned 7.
      if (v < 0) {
        n.kind = StrictJson::Kind::kNegative;
        n.negative_value = v;
      } else {
        n.kind = StrictJson::Kind::kUnsigned;
        n.unsigned_value = static_cast<uint64_t>(v);
      }
      break;
    }
    case T::number_unsigned:
      n.kind = StrictJson::Kind::kUnsigned;
      n.unsigned_value = value.get<uint64_t>();
      break;
    case T::number_float:
      n.kind = StrictJson::Kind::kFloat;
      n.float_value = value.get<double>();
      break;
    case T::string:
      n.kind = StrictJson::Kind::kString;
      n.string = value.get_ref<const std::string&>();
      break;
    case T::binary:
    case T::array:
      n.kind = StrictJson::Kind::kArray;
      // A binary value has no JSON elements to copy, so it is summarised at whatever depth it
      // occurs.
      if (depth_left == 0 || value.is_binary()) {
        n.summarised = true;
        break;
      }
      for (const auto& item : value) n.items.push_back(from_value(item, depth_left - 1));
      break;
    case T::object:
      n.kind = StrictJson::Kind::kObject;
      if (depth_left == 0) {
        n.summarised = true;
        break;
      }
      // Members follow nlohmann's own order, which for its default object type is sorted by key,
      // not the order of the source text.
      for (const auto& [k, v] : value.items()) {
        n.members.push_back(StrictJson::Member{k, from_value(v, depth_left - 1)});
      }
      break;
  }
  return n;
}

}  // namespace

double StrictJson::number() const {
  switch (kind) {
    case Kind::kUnsigned:
      return static_cast<double>(unsigned_value);
    case Kind::kNegative:
      return static_cast<double>(negative_value);
    case Kind::kFloat:
      return float_value;
    // A value that is no number also gives 0, so only is_number() tells it from a real zero.
    default:
      return 0;
  }
}

std::string_view StrictJson::kind_name() const {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "a boolean";
    case Kind::kUnsigned:
    case Kind::kNegative:
      return "an integer";
    case Kind::kFloat:
      return "a number";
    case Kind::kString:
      return "a string";
    case Kind::kArray:
      return "an array";
    case Kind::kObject:
      return "an object";
  }
  return "a value";
}

Result<StrictJson, JsonSyntaxError> parse_strict_json(std::string_view text, int kept_depth) {
  // nlohmann skips a leading byte order mark; JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF")) return Err(JsonSyntaxError{"byte order mark"});
  // nlohmann's lexer takes a NUL byte for the end of the text, so whatever follows one would go
  // unread; JSON text never holds one (inside a string it must be escaped).
  if (text.find('\0') != std::string_view::npos) {
    return Err(JsonSyntaxError{"NUL byte in JSON text"});
  }
  Builder builder(kept_depth);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                   nlohmann::json::input_format_t::json, /*strict=*/true,
                                   /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    return Err(JsonSyntaxError{e.what()});
  }
  // The text was stored by the callback that returned false, normally parse_error.
  if (!ok) return Err(JsonSyntaxError{builder.error()});
  return builder.take_root();
}

StrictJson strict_json_from(const nlohmann::json& value, int kept_depth) {
  return from_value(value, kept_depth);
}

}  // namespace vorlan::manager
