#include "src/server/request.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

namespace vorlan::server {
namespace {

using json = nlohmann::json;

// Reads the envelope from the parser's events and builds the params value; refuses as early as
// the first event that breaks a rule, so an over-deep or malformed envelope is never built.
class EnvelopeReader final : public nlohmann::json_sax<json> {
 public:
  std::optional<std::string> refusal;

  Result<Request, RequestRefused> finish() {
    if (array_form_ ? position_ < 3 : !(have_id_ && have_method_ && have_params_)) {
      if (array_form_) return Err(RequestRefused{"request array must have exactly 3 elements"});
      const char* missing = !have_id_ ? "id" : !have_method_ ? "method" : "params";
      return Err(RequestRefused{fmt::format("missing field `{}`", missing)});
    }
    return std::move(request_);
  }

  bool null() override { return value(json(nullptr)); }
  bool boolean(bool v) override { return value(json(v)); }
  bool number_integer(number_integer_t v) override {
    if (in_id_slot()) return refuse("id must be an unsigned 64-bit integer");
    return value(json(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (in_id_slot()) {
      request_.id = v;
      return taken(Field::kId);
    }
    return value(json(v));
  }
  bool number_float(number_float_t v, const string_t&) override {
    if (in_id_slot()) return refuse("id must be an unsigned 64-bit integer");
    return value(json(v));
  }
  bool string(string_t& v) override {
    if (depth_ == 1 && field_ == Field::kMethod) {
      request_.method = std::move(v);
      return taken(Field::kMethod);
    }
    if (depth_ == 1 && field_ == Field::kId) return refuse("id must be an unsigned 64-bit integer");
    return value(json(std::move(v)));
  }
  bool binary(binary_t&) override { return refuse("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (depth_ > 1) {
      pending_key_ = std::move(k);
      return true;
    }
    Field f;
    bool* seen;
    if (k == "id") {
      f = Field::kId, seen = &have_id_;
    } else if (k == "method") {
      f = Field::kMethod, seen = &have_method_;
    } else if (k == "params") {
      f = Field::kParams, seen = &have_params_;
    } else {
      // Shown as a JSON string: a decoded key may hold a line feed, and the report is one line.
      return refuse(fmt::format("unknown field {}, expected `id`, `method` or `params`",
                                json(k).dump(-1, ' ', true, json::error_handler_t::replace)));
    }
    if (*seen) return refuse(fmt::format("duplicate field `{}`", k));
    field_ = f;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (!refusal) refusal = e.what();
    return false;
  }

 private:
  enum class Field : uint8_t { kNone, kId, kMethod, kParams };

  bool refuse(std::string text) {
    if (!refusal) refusal = std::move(text);
    return false;
  }

  bool in_id_slot() const { return depth_ == 1 && field_ == Field::kId; }

  // The envelope's current slot got its value.
  bool taken(Field f) {
    if (f == Field::kId) have_id_ = true;
    if (f == Field::kMethod) have_method_ = true;
    if (f == Field::kParams) have_params_ = true;
    field_ = Field::kNone;
    if (array_form_) {
      ++position_;
      field_ = position_ == 1 ? Field::kMethod : position_ == 2 ? Field::kParams : Field::kNone;
    }
    return true;
  }

  // Before a value at the envelope's level: the slot it fills.
  bool envelope_slot() {
    if (depth_ == 0) return refuse("request must be a JSON object or array");
    if (array_form_ && position_ >= 3) return refuse("request array must have exactly 3 elements");
    if (field_ == Field::kId) return refuse("id must be an unsigned 64-bit integer");
    if (field_ == Field::kMethod) return refuse("method must be a string");
    return true;
  }

  // A scalar value: the params themselves, or a member or element inside them.
  bool value(json v) {
    if (depth_ <= 1) {
      if (!envelope_slot()) return false;
      request_.params = std::move(v);
      return taken(Field::kParams);
    }
    return place(std::move(v)) != nullptr;
  }

  // Puts `v` into the innermost open container of the params; returns where it went.
  json* place(json v) {
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    json& slot = parent[pending_key_];  // a repeated key keeps the last value
    slot = std::move(v);
    return &slot;
  }

  bool open(json container) {
    if (depth_ + 1 > kMaxRequestDepth) {
      return refuse(fmt::format("recursion limit exceeded: more than {} levels", kMaxRequestDepth));
    }
    if (depth_ == 0) {
      array_form_ = container.is_array();
      field_ = array_form_ ? Field::kId : Field::kNone;
      ++depth_;
      return true;
    }
    if (depth_ == 1) {
      if (!envelope_slot()) return false;
      request_.params = std::move(container);
      stack_.push_back(&request_.params);
    } else {
      stack_.push_back(place(std::move(container)));
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 0) return true;
    stack_.pop_back();
    if (depth_ == 1) return taken(Field::kParams);
    return true;
  }

  Request request_;
  size_t depth_ = 0;
  bool array_form_ = false;
  size_t position_ = 0;  // array form: elements taken
  Field field_ = Field::kNone;
  bool have_id_ = false, have_method_ = false, have_params_ = false;
  std::string pending_key_;
  std::vector<json*> stack_;  // the open containers inside the params, innermost last
};

}  // namespace

Result<Request, RequestRefused> parse_request(std::string_view body) {
  // The reader skips a byte order mark without a word; the protocol has none.
  if (body.starts_with("\xEF\xBB\xBF")) {
    return Err(RequestRefused{"byte order mark before the request"});
  }
  // The reader takes a NUL byte for the end of the text and would not see what follows it; JSON
  // text never holds one.
  if (body.find('\0') != std::string_view::npos) {
    return Err(RequestRefused{"NUL byte in the request"});
  }
  EnvelopeReader reader;
  const bool ok = json::sax_parse(body, &reader, json::input_format_t::json, /*strict=*/true);
  if (!ok) return Err(RequestRefused{reader.refusal.value_or("malformed request")});
  return reader.finish();
}

}  // namespace vorlan::server
