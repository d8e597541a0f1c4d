// SnapshotReason is why a snapshot was taken: by hand ("MANUAL"), as an engine's first snapshot
// ("ENGINE_STARTUP"), or around an agent's request ("AGENT_REQUEST_START", "AGENT_REQUEST_END",
// with the request's id). Every snapshot commit records it in its metadata, and the editor's
// "snapshot" request carries it in the same JSON form.
//
// JSON form: an object whose member "type" names the variant, plus "requestId" for the agent
// variants: {"type":"AGENT_REQUEST_START","requestId":"r1"}. Readers also take the array form
// ["AGENT_REQUEST_START","r1"]. Members other than these are ignored.
//
// Value type; pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "src/base/result.h"

namespace vorlan::manager {

struct StrictJson;

struct SnapshotReason {
  enum class Kind : uint8_t {
    kManual = 0,
    kEngineStartup = 1,
    kAgentRequestStart = 2,
    kAgentRequestEnd = 3,
  };

  Kind kind = Kind::kManual;
  // The agent variants' request id: UTF-8 text of any length, carried unchanged. Empty and
  // unused for the other variants.
  std::string request_id;

  static SnapshotReason manual() { return {Kind::kManual, {}}; }
  static SnapshotReason engine_startup() { return {Kind::kEngineStartup, {}}; }
  static SnapshotReason agent_request_start(std::string id) {
    return {Kind::kAgentRequestStart, std::move(id)};
  }
  static SnapshotReason agent_request_end(std::string id) {
    return {Kind::kAgentRequestEnd, std::move(id)};
  }

  bool has_request_id() const {
    return kind == Kind::kAgentRequestStart || kind == Kind::kAgentRequestEnd;
  }

  friend bool operator==(const SnapshotReason&, const SnapshotReason&) = default;
};

// "MANUAL", "ENGINE_STARTUP", "AGENT_REQUEST_START", "AGENT_REQUEST_END".
std::string_view reason_type_name(SnapshotReason::Kind kind);

// Why a JSON value is not a snapshot reason (or a body not snapshot metadata). The text says what
// was missing, doubled, unknown or of the wrong type; it is for logs, not for matching.
struct ReasonRefused {
  std::string text;
};

// Reads the reason of an already parsed value: the "reason" parameter of a "snapshot" request.
Result<SnapshotReason, ReasonRefused> read_snapshot_reason(const nlohmann::json& value);

// Reads the reason from JSON text. Unlike a parsed value, text can name a key twice: a second
// "type", or for the agent variants a second "requestId", is refused.
Result<SnapshotReason, ReasonRefused> read_snapshot_reason_text(std::string_view json_text);

// The shared rules of both readers, over a value whose members are kept one level down.
Result<SnapshotReason, ReasonRefused> read_snapshot_reason_value(const StrictJson& value);

// Appends the compact JSON object of `reason` to `out`.
void write_snapshot_reason(const SnapshotReason& reason, std::string& out);

// Appends `text` as a JSON string: quotation mark, reverse solidus and control characters
// escaped, everything else written as it is. Bytes that are not valid UTF-8 are written as
// U+FFFD, so the result is always valid JSON.
void write_json_string(std::string_view text, std::string& out);

}  // namespace vorlan::manager
