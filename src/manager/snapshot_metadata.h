// The metadata of a snapshot commit and the text form it takes in the commit message.
//
// A snapshot commit's message is the header line "quokka-snapshot", an empty line and a compact
// JSON body (the wire form), with no line feed after it:
//
//   quokka-snapshot
//
//   {"v":1,"reason":{"type":"MANUAL"},"ignoreBlobId":"<40 hex>","latencySeconds":0.25}
//
// "v" is the format version; "reason" why the snapshot was taken; "ignoreBlobId" the id of the
// ignore-configuration blob stored with the snapshot; "latencySeconds" the time from request to
// commit. The engine writes the last two when it builds the commit, through the message builder
// below; reading a message back yields SnapshotMetadata, version 1 or the bare number of another
// version.
//
// Value types and pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "src/base/result.h"
#include "src/engine/snapshot_types.h"
#include "src/git/object_id.h"
#include "src/manager/snapshot_reason.h"

namespace vorlan::manager {

// The header line of every snapshot commit message.
inline constexpr std::string_view kSnapshotMessageHeader = "quokka-snapshot";

// A duration as recorded in metadata: whole seconds and a nanosecond part below 1,000,000,000.
struct Latency {
  uint64_t secs = 0;
  uint32_t nanos = 0;

  friend bool operator==(const Latency&, const Latency&) = default;
};

// Seconds as a double: the whole seconds rounded to the nearest double, plus nanos / 1e9.
double latency_to_seconds(Latency latency);
// The latency of `seconds`, rounded to the nearest nanosecond from the double's exact value (ties
// to even, a full second carried); nothing for a negative value (negative zero is zero), a value
// of 2^64 seconds or more, or one that is not a number.
std::optional<Latency> latency_from_seconds(double seconds);

// Version 1 metadata.
struct SnapshotMetadataV1 {
  SnapshotReason reason;
  std::optional<git::ObjectId> ignore_blob_id;
  std::optional<Latency> latency;

  friend bool operator==(const SnapshotMetadataV1&, const SnapshotMetadataV1&) = default;
};

// A body of another format version; nothing else of it is kept.
struct UnsupportedMetadata {
  uint32_t version = 0;

  friend bool operator==(const UnsupportedMetadata&, const UnsupportedMetadata&) = default;
};

using SnapshotMetadata = std::variant<SnapshotMetadataV1, UnsupportedMetadata>;

// The JSON body as written and read, before its fields are checked.
struct SnapshotMetadataWire {
  uint32_t v = 1;
  SnapshotReason reason;
  std::optional<std::string> ignore_blob_id;  // any text; only 40 hex digits make an id
  std::optional<double> latency_seconds;

  friend bool operator==(const SnapshotMetadataWire&, const SnapshotMetadataWire&) = default;
};

// The compact body: "v", "reason", then "ignoreBlobId" and "latencySeconds" when present.
std::string write_metadata_body(const SnapshotMetadataWire& wire);

// Reads a body: an object with "v" (an integer from 0 to 2^32 - 1 written without sign, fraction
// or exponent) and "reason", optionally "ignoreBlobId" (string or null) and "latencySeconds"
// (number or null), in any order, each at most once, other members ignored; or the array
// [v, reason, ignoreBlobId?, latencySeconds?]. Only whitespace may follow, and the text holds no
// NUL byte.
Result<SnapshotMetadataWire, ReasonRefused> read_metadata_body(std::string_view json_text);

// Checks the fields of a wire value; never fails: a bad ignore blob id or latency is only absent.
SnapshotMetadata to_metadata(const SnapshotMetadataWire& wire);

// The message of a snapshot commit with this reason, ignore blob id text and latency (what the
// engine's message callable returns).
std::string snapshot_commit_message(const SnapshotReason& reason, std::string_view ignore_blob_id,
                                    Latency latency);

// The engine's message for snapshots with this metadata's reason: a shared callable that owns a
// copy of the reason (nothing else of `metadata`) and, given the pass's context, returns
// snapshot_commit_message() with the context's ignore blob id and latency.
engine::CommitMessageSpec to_commit_message_spec(const SnapshotMetadataV1& metadata);

// The fixed message of `metadata`: header, empty line, and the body written from the value (the
// snapshot service's text, which holds only "v" and the reason). 51 bytes for "MANUAL".
std::string to_commit_message(const SnapshotMetadataV1& metadata);

// Reads a commit message back: the first line, trimmed, must be the header; the second line,
// trimmed, empty; the remaining lines (CR LF read as LF) form the body. Nothing when any of this
// fails or the body is refused.
std::optional<SnapshotMetadata> parse_metadata_from_message(std::string_view message);

// A JSON number for `value` in its shortest round-trip digits: plain with at least one
// fractional digit while the first significant digit's decimal exponent lies in -5..15 ("2.0",
// "0.00001"), else exponent form ("1e-6", "2.5e+16"); "null" when not finite.
std::string format_json_number(double value);

}  // namespace vorlan::manager
