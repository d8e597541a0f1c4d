/*
 * Converts snapshot reasons between JSON and SnapshotReason. Both public readers first turn their
 * input into a StrictJson, then share read_snapshot_reason_value, which picks the object or array
 * rules by the value's kind; each failure comes back as a ReasonRefused with a readable text. The
 * writers append to a string supplied by the caller and keep what it already holds. Nothing here
 * holds mutable state.
 */
#include "src/manager/snapshot_reason.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "src/base/utf8.h"
#include "src/manager/strict_json.h"

namespace vorlan::manager {
namespace {

constexpr std::string_view kEnumExpected = "internally tagged enum SnapshotReason";
// kind_of searches only this list, so a new kind must be added here as well as to reason_type_name
// and to the names spelled out in unknown_variant; otherwise it could be written but not read
// back.
constexpr std::array kAllKinds = {
    SnapshotReason::Kind::kManual, SnapshotReason::Kind::kEngineStartup,
    SnapshotReason::Kind::kAgentRequestStart, SnapshotReason::Kind::kAgentRequestEnd};

// Inverts reason_type_name by comparing names, so both directions share one spelling. The match is
// exact: "manual" finds nothing.
std::optional<SnapshotReason::Kind> kind_of(std::string_view name) {
  for (auto kind : kAllKinds) {
    if (reason_type_name(kind) == name) return kind;
  }
  return std::nullopt;
}

// Meant only for the two agent kinds: anything but kAgentRequestStart is described as
// AgentRequestEnd. Callers return early for the other kinds.
std::string_view variant_expected(SnapshotReason::Kind kind) {
  return kind == SnapshotReason::Kind::kAgentRequestStart
             ? "struct variant SnapshotReason::AgentRequestStart"
             : "struct variant SnapshotReason::AgentRequestEnd";
}

// Returns the bare error, which converts to a Result of whatever value type the calling function
// has.
std::unexpected<ReasonRefused> refuse(std::string text) {
  return std::unexpected(ReasonRefused{std::move(text)});
}

std::unexpected<ReasonRefused> unknown_variant(const std::string& name) {
  return refuse(fmt::format(
      "unknown variant `{}`, expected one of `MANUAL`, `ENGINE_STARTUP`, `AGENT_REQUEST_START`, "
      "`AGENT_REQUEST_END`",
      base::utf8_lossy(name)));
}

// The variant named by a "type" value, which must be a string naming one of the four.
Result<SnapshotReason::Kind, ReasonRefused> tag_of(const StrictJson& tag) {
  if (tag.kind != StrictJson::Kind::kString) {
    return refuse(fmt::format("invalid type: {}, expected variant identifier", tag.kind_name()));
  }
  auto kind = kind_of(tag.string);
  if (!kind) return unknown_variant(tag.string);
  return *kind;
}

// Drops the id for kinds that carry none, so two manual reasons compare equal whatever was passed
// in. The kind must be set first, because has_request_id reads it.
SnapshotReason make(SnapshotReason::Kind kind, std::string request_id) {
  SnapshotReason r;
  r.kind = kind;
  if (r.has_request_id()) r.request_id = std::move(request_id);
  return r;
}

// Members may come in any order, as in {"requestId":"r2","type":"AGENT_REQUEST_END"}, so one pass
// finds the type and a second looks for the id once it is known whether the variant needs one.
Result<SnapshotReason, ReasonRefused> from_object(const StrictJson& value) {
  const StrictJson* tag = nullptr;
  for (const auto& m : value.members) {
    if (m.key != "type") continue;
    // A second "type" is refused even if it repeats the same value.
    if (tag) return refuse(fmt::format("duplicate field `type` in {}", kEnumExpected));
    tag = &m.value;
  }
  if (!tag) return refuse(fmt::format("missing field `type` in {}", kEnumExpected));
  const auto kind = VORLAN_TRY(tag_of(*tag));
  if (kind == SnapshotReason::Kind::kManual || kind == SnapshotReason::Kind::kEngineStartup) {
    return make(kind, {});  // every other member is ignored
  }
  // A separate pointer from the first pass, so null still means that no id was seen; an empty id
  // string counts as present.
  const StrictJson* id = nullptr;
  for (const auto& m : value.members) {
    if (m.key != "requestId") continue;
    if (id) return refuse(fmt::format("duplicate field `requestId` in {}", variant_expected(kind)));
    id = &m.value;
  }
  if (!id) return refuse(fmt::format("missing field `requestId` in {}", variant_expected(kind)));
  if (id->kind != StrictJson::Kind::kString) {
    return refuse(fmt::format("invalid type: {}, expected a string for `requestId` in {}",
                              id->kind_name(), variant_expected(kind)));
  }
  return make(kind, id->string);
}

Result<SnapshotReason, ReasonRefused> from_array(const StrictJson& value) {
  if (value.items.empty()) {
    return refuse(fmt::format("invalid length 0, expected {}", kEnumExpected));
  }
  // The name is checked before the length, since the expected length depends on it; ["manual"] is
  // therefore refused as an unknown variant.
  const auto kind = VORLAN_TRY(tag_of(value.items[0]));
  // Builds a throwaway reason to ask has_request_id, so the rule about which kinds carry an id
  // stays in one place. An agent kind wants 2 elements, the others 1.
  const size_t want = make(kind, {}).has_request_id() ? 2 : 1;
  if (value.items.size() != want) {
    return refuse(fmt::format("invalid length {}, expected {} elements for `{}`",
                              value.items.size(), want, reason_type_name(kind)));
  }
  if (want == 1) return make(kind, {});
  const StrictJson& id = value.items[1];
  if (id.kind != StrictJson::Kind::kString) {
    return refuse(fmt::format("invalid type: {}, expected a string request id in {}",
                              id.kind_name(), variant_expected(kind)));
  }
  return make(kind, id.string);
}

}  // namespace

std::string_view reason_type_name(SnapshotReason::Kind kind) {
  switch (kind) {
    case SnapshotReason::Kind::kManual:
      return "MANUAL";
    case SnapshotReason::Kind::kEngineStartup:
      return "ENGINE_STARTUP";
    case SnapshotReason::Kind::kAgentRequestStart:
      return "AGENT_REQUEST_START";
    case SnapshotReason::Kind::kAgentRequestEnd:
      return "AGENT_REQUEST_END";
  }
  // Reached only if the enum holds a number outside its four named values.
  return "MANUAL";
}

Result<SnapshotReason, ReasonRefused> read_snapshot_reason_value(const StrictJson& value) {
  switch (value.kind) {
    case StrictJson::Kind::kObject:
      return from_object(value);
    case StrictJson::Kind::kArray:
      return from_array(value);
    default:
      return refuse(fmt::format("invalid type: {}, expected {}", value.kind_name(), kEnumExpected));
  }
}

Result<SnapshotReason, ReasonRefused> read_snapshot_reason(const nlohmann::json& value) {
  // One level is enough, because the type and the request id are strings directly inside the outer
  // value.
  return read_snapshot_reason_value(strict_json_from(value, /*kept_depth=*/1));
}

Result<SnapshotReason, ReasonRefused> read_snapshot_reason_text(std::string_view json_text) {
  auto value = parse_strict_json(json_text, /*kept_depth=*/1);
  if (!value) return refuse(std::move(value.error().text));
  return read_snapshot_reason_value(*value);
}

void write_snapshot_reason(const SnapshotReason& reason, std::string& out) {
  out += R"({"type":")";
  // Copied without escaping, since the fixed names contain only capitals and underscores.
  out += reason_type_name(reason.kind);
  out += '"';
  if (reason.has_request_id()) {
    out += R"(,"requestId":)";
    write_json_string(reason.request_id, out);
  }
  out += '}';
}

void write_json_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Repairing the text first means the loop can go byte by byte: no byte of a multi-byte character
  // is below 0x80, so none can match an escape.
  const std::string valid = base::utf8_lossy(text);
  out += '"';
  for (const char ch : valid) {
    // With a signed char, bytes from 0x80 up would be negative and pass the test for control
    // characters below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace vorlan::manager
