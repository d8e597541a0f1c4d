/*
 * Converts snapshot metadata to commit message text and back through one intermediate value,
 * SnapshotMetadataWire. Writing fills a wire value, lets write_metadata_body() turn it into JSON
 * and puts the header in front. Reading splits the message into lines, checks the first two, joins
 * the rest into a body, parses that into a wire value and only then lets to_metadata() judge its
 * fields. Syntax and type errors therefore refuse a body, while a malformed blob id or an
 * out-of-range latency merely goes missing. The functions share no mutable state.
 */
#include "src/manager/snapshot_metadata.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "src/manager/strict_json.h"

namespace vorlan::manager {
namespace {

constexpr std::string_view kWireExpected = "struct SnapshotMetadataWire";
// 2^64 is exact as a double, whereas UINT64_MAX is not and would round up to it. Range checks
// therefore compare with >= against this value.
constexpr double kTwoTo64 = 18446744073709551616.0;
__extension__ using U128 = unsigned __int128;

// Returns the bare error, which converts to a Result of any value type, so all the readers below
// can share it.
std::unexpected<ReasonRefused> refuse(std::string text) {
  return std::unexpected(ReasonRefused{std::move(text)});
}

// Unicode White_Space, the set that trimming a header line removes.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the well-formed UTF-8 sequence of `len` bytes at `p` (len 1 to 4), or nothing.
std::optional<char32_t> decode_at(std::string_view s, size_t pos, size_t len) {
  if (pos + len > s.size()) return std::nullopt;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  char32_t c;
  if (len == 1) return b(0) < 0x80 ? std::optional<char32_t>(b(0)) : std::nullopt;
  if (len == 2 && (b(0) & 0xE0) == 0xC0) {
    c = b(0) & 0x1F;
  } else if (len == 3 && (b(0) & 0xF0) == 0xE0) {
    c = b(0) & 0x0F;
  } else if (len == 4 && (b(0) & 0xF8) == 0xF0) {
    c = b(0) & 0x07;
  } else {
    return std::nullopt;
  }
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b(i) & 0x3F);
  }
  // The smallest code point that needs each length, indexed by `len`. It rejects overlong forms:
  // C0 A0 would decode to 0x20, a space, but 0x20 is below kMin[2] = 0x80. Surrogates and values
  // past 0x10FFFF are refused as well.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return c;
}

// Length of the white-space character that starts at `pos`, or 0.
size_t space_at(std::string_view s, size_t pos) {
  // The lead byte admits only one length, so the first length that decodes settles the answer.
  for (size_t len = 1; len <= 3; ++len) {  // no white-space character needs four bytes
    if (auto c = decode_at(s, pos, len)) return is_unicode_space(*c) ? len : 0;
  }
  return 0;
}

// `s` without leading and trailing Unicode white space; bytes that are not UTF-8 are kept.
std::string_view trim_unicode(std::string_view s) {
  for (size_t len; !s.empty() && (len = space_at(s, 0)) > 0;) s.remove_prefix(len);
  while (!s.empty()) {
    size_t len = 0;
    // Finds the last character by trying suffixes of one to three bytes. For "x" C2 A0, n = 1 sees
    // a lone continuation byte and fails, then n = 2 decodes 0xA0 and both bytes go. The result
    // must equal n: otherwise, in " x", the space found at n = 2 would count although it does not
    // reach the end.
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (space_at(s, s.size() - n) == n) {
        len = n;
        break;
      }
    }
    if (len == 0) break;
    s.remove_suffix(len);
  }
  return s;
}

// The lines of `text`: split at line feeds, a carriage return before a line feed dropped, a final
// line feed starting no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line has no line feed, so its carriage return, if there is one, stays: "a\r\nb\r"
    // gives "a" and "b\r".
    if (nl == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    lines.push_back(line);
  }
  return lines;
}

Result<uint32_t, ReasonRefused> read_version(const StrictJson& v) {
  if (v.kind == StrictJson::Kind::kUnsigned && v.unsigned_value <= UINT32_MAX) {
    return static_cast<uint32_t>(v.unsigned_value);
  }
  // A non-negative integer that is too large gets a message showing its value; every other kind is
  // refused by its type name.
  if (v.kind == StrictJson::Kind::kUnsigned) {
    return refuse(fmt::format("invalid value: integer `{}`, expected u32", v.unsigned_value));
  }
  return refuse(fmt::format("invalid type: {}, expected u32 for `v`", v.kind_name()));
}

Result<std::optional<std::string>, ReasonRefused> read_blob_id(const StrictJson& v) {
  if (v.kind == StrictJson::Kind::kNull) return std::optional<std::string>();
  if (v.kind == StrictJson::Kind::kString) return std::optional<std::string>(v.string);
  return refuse(
      fmt::format("invalid type: {}, expected a string for `ignoreBlobId`", v.kind_name()));
}

Result<std::optional<double>, ReasonRefused> read_latency(const StrictJson& v) {
  if (v.kind == StrictJson::Kind::kNull) return std::optional<double>();
  if (v.is_number()) return std::optional<double>(v.number());
  return refuse(fmt::format("invalid type: {}, expected f64 for `latencySeconds`", v.kind_name()));
}

Result<SnapshotMetadataWire, ReasonRefused> wire_from_object(const StrictJson& body) {
  // The order matters: `found` uses the same indexes, and the first two keys are the required
  // ones.
  static constexpr std::string_view kKeys[] = {"v", "reason", "ignoreBlobId", "latencySeconds"};
  const StrictJson* found[4] = {};
  for (const auto& m : body.members) {
    for (size_t k = 0; k < 4; ++k) {
      if (m.key != kKeys[k]) continue;
      // Tests the pointer and not the value, so a second "ignoreBlobId" is refused even when the
      // first was null.
      if (found[k]) {
        return refuse(fmt::format("duplicate field `{}` in {}", kKeys[k], kWireExpected));
      }
      found[k] = &m.value;
    }
  }
  // Runs before any value is read, so a missing "reason" is reported ahead of a malformed "v".
  for (size_t k = 0; k < 2; ++k) {
    if (!found[k]) return refuse(fmt::format("missing field `{}` in {}", kKeys[k], kWireExpected));
  }
  SnapshotMetadataWire wire;
  wire.v = VORLAN_TRY(read_version(*found[0]));
  wire.reason = VORLAN_TRY(read_snapshot_reason_value(*found[1]));
  if (found[2]) wire.ignore_blob_id = VORLAN_TRY(read_blob_id(*found[2]));
  if (found[3]) wire.latency_seconds = VORLAN_TRY(read_latency(*found[3]));
  return wire;
}

// Position alone identifies a field here, so a latency without a blob id needs a null in third
// place: [1, reason, null, 0.25].
Result<SnapshotMetadataWire, ReasonRefused> wire_from_array(const StrictJson& body) {
  const auto& items = body.items;
  if (items.size() < 2 || items.size() > 4) {
    return refuse(fmt::format("invalid length {}, expected {} with 2 to 4 elements", items.size(),
                              kWireExpected));
  }
  SnapshotMetadataWire wire;
  wire.v = VORLAN_TRY(read_version(items[0]));
  wire.reason = VORLAN_TRY(read_snapshot_reason_value(items[1]));
  if (items.size() > 2) wire.ignore_blob_id = VORLAN_TRY(read_blob_id(items[2]));
  if (items.size() > 3) wire.latency_seconds = VORLAN_TRY(read_latency(items[3]));
  return wire;
}

}  // namespace

double latency_to_seconds(Latency latency) {
  return static_cast<double>(latency.secs) + static_cast<double>(latency.nanos) / 1e9;
}

std::optional<Latency> latency_from_seconds(double seconds) {
  // The upper bound must be tested before the cast below, because converting a double outside the
  // range of uint64_t is undefined.
  if (!(seconds >= 0) || seconds >= kTwoTo64) return std::nullopt;  // NaN fails the first test
  Latency out;
  out.secs = static_cast<uint64_t>(seconds);
  // Exact: a double minus its whole part loses nothing.
  const double frac = seconds - static_cast<double>(out.secs);
  // Doubles of 2^52 and above have no fractional part, so they all leave here.
  if (frac == 0) return out;
  // frac = mantissa * 2^-shift exactly, with a 53-bit integer mantissa.
  int exp = 0;
  // frexp yields m in [0.5, 1), so scaling by 2^53 gives a whole number. For 0.25, m = 0.5 and exp
  // = -1, hence mantissa = 2^52 and shift = 54; the product 2^52 * 10^9 shifted right by 54 is
  // 250,000,000 with no rest.
  const double m = std::frexp(frac, &exp);
  const auto mantissa = static_cast<uint64_t>(std::ldexp(m, 53));
  const int shift = 53 - exp;  // exp <= 0, so shift >= 53
  // A mantissa below 2^53 times 10^9 (below 2^30) stays under 2^83. That overflows 64 bits, hence
  // the wide type.
  const U128 product = static_cast<U128>(mantissa) * 1'000'000'000u;
  uint64_t nanos = 0;
  if (shift < 128) {
    const U128 one = 1;
    // `rest` holds the bits shifted out, and comparing it with `half` rounds without
    // floating-point error. A fraction of 1/1024 is 976,562.5 ns, a tie that stays at the even
    // 976,562; 3/1024 is 2,929,687.5 ns and goes up to 2,929,688.
    const U128 rest = product & ((one << shift) - 1);
    const U128 half = one << (shift - 1);
    nanos = static_cast<uint64_t>(product >> shift);
    if (rest > half || (rest == half && (nanos & 1) != 0)) ++nanos;
  }  // else the product is below 2^83 and the shift at least 128: far below half a nanosecond
  // Rounding can fill the second: 0.9999999999 is about 999,999,999.9 ns, which becomes one second
  // and 0 ns. This keeps `nanos` below 1,000,000,000.
  if (nanos == 1'000'000'000) {
    // Cannot overflow: the largest double below 2^64 is a whole number.
    ++out.secs;
    nanos = 0;
  }
  out.nanos = static_cast<uint32_t>(nanos);
  return out;
}

std::string format_json_number(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);  // "-d.ddde+XX", shortest round-trip digits
  std::string out;
  if (sci.starts_with('-')) {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is skipped; otherwise parsing
  // would fail and leave `exponent` at 0.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  if (exponent >= -5 && exponent <= 15) {
    // The digits carry no point, and `exponent` says where it belongs. 1234.5 has digits "12345"
    // and exponent 3, so four go before the point. 100 has the single digit "1", is padded to
    // "100" and becomes "100.0".
    if (exponent >= 0) {
      const size_t whole = static_cast<size_t>(exponent) + 1;
      if (digits.size() < whole) digits.append(whole - digits.size(), '0');
      out += digits.substr(0, whole);
      out += '.';
      out += digits.size() > whole ? digits.substr(whole) : "0";
    } else {
      // The point is followed by one zero fewer than the exponent's size: 0.00001 has exponent -5,
      // so four zeros precede the "1".
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  // The exponent is written from the parsed integer, which drops the padding of to_chars: "1e-06"
  // becomes "1e-6".
  out += exponent < 0 ? "e-" : "e+";
  out += std::to_string(exponent < 0 ? -exponent : exponent);
  return out;
}

std::string write_metadata_body(const SnapshotMetadataWire& wire) {
  std::string out = R"({"v":)";
  out += std::to_string(wire.v);
  out += R"(,"reason":)";
  write_snapshot_reason(wire.reason, out);
  if (wire.ignore_blob_id) {
    out += R"(,"ignoreBlobId":)";
    write_json_string(*wire.ignore_blob_id, out);
  }
  // A latency that is present but not finite is written as null, which read_latency() turns back
  // into an absent one.
  if (wire.latency_seconds) {
    out += R"(,"latencySeconds":)";
    out += format_json_number(*wire.latency_seconds);
  }
  out += '}';
  return out;
}

Result<SnapshotMetadataWire, ReasonRefused> read_metadata_body(std::string_view json_text) {
  // Kept: the body, the reason inside it, and the reason's members.
  auto body = parse_strict_json(json_text, /*kept_depth=*/2);
  if (!body) return refuse(std::move(body.error().text));
  switch (body->kind) {
    case StrictJson::Kind::kObject:
      return wire_from_object(*body);
    case StrictJson::Kind::kArray:
      return wire_from_array(*body);
    default:
      return refuse(fmt::format("invalid type: {}, expected {}", body->kind_name(), kWireExpected));
  }
}

// The version is judged only after the whole body has been read, so a body of another version
// still needs a readable "reason" to arrive here as UnsupportedMetadata.
SnapshotMetadata to_metadata(const SnapshotMetadataWire& wire) {
  if (wire.v != 1) return UnsupportedMetadata{wire.v};
  SnapshotMetadataV1 out;
  out.reason = wire.reason;
  if (wire.ignore_blob_id) out.ignore_blob_id = git::ObjectId::from_hex(*wire.ignore_blob_id);
  if (wire.latency_seconds) out.latency = latency_from_seconds(*wire.latency_seconds);
  return out;
}

std::string snapshot_commit_message(const SnapshotReason& reason, std::string_view ignore_blob_id,
                                    Latency latency) {
  SnapshotMetadataWire wire;
  wire.reason = reason;
  // Set even when the text is empty, so this message always has an "ignoreBlobId" member, unlike
  // that of to_commit_message(), which omits absent fields.
  wire.ignore_blob_id = std::string(ignore_blob_id);
  wire.latency_seconds = latency_to_seconds(latency);
  return fmt::format("{}\n\n{}", kSnapshotMessageHeader, write_metadata_body(wire));
}

engine::CommitMessageSpec to_commit_message_spec(const SnapshotMetadataV1& metadata) {
  return engine::CommitMessageSpec::computed(
      [reason = metadata.reason](const engine::CommitContext& context) {
        // A negative latency is clamped to zero, since the cast to uint64_t would otherwise wrap
        // it to an enormous number of seconds. 1,250,000,000 ns splits into 1 s and 250,000,000
        // ns, written as 1.25.
        const auto ns = std::max<int64_t>(context.latency.count(), 0);
        const Latency latency{static_cast<uint64_t>(ns / 1'000'000'000),
                              static_cast<uint32_t>(ns % 1'000'000'000)};
        return snapshot_commit_message(reason, context.ignore_blob_id, latency);
      });
}

std::string to_commit_message(const SnapshotMetadataV1& metadata) {
  SnapshotMetadataWire wire;
  wire.reason = metadata.reason;
  if (metadata.ignore_blob_id) wire.ignore_blob_id = metadata.ignore_blob_id->hex();
  if (metadata.latency) wire.latency_seconds = latency_to_seconds(*metadata.latency);
  return fmt::format("{}\n\n{}", kSnapshotMessageHeader, write_metadata_body(wire));
}

std::optional<SnapshotMetadata> parse_metadata_from_message(std::string_view message) {
  const std::vector<std::string_view> lines = split_lines(message);
  // A header and an empty line alone split into just two lines, so they are turned away here.
  if (lines.size() < 3) return std::nullopt;
  if (trim_unicode(lines[0]) != kSnapshotMessageHeader) return std::nullopt;
  if (!trim_unicode(lines[1]).empty()) return std::nullopt;
  std::string body;
  // Puts the line feeds back between body lines, so JSON spread over several lines is still read.
  // A line feed that ends the message adds no line and does no harm.
  for (size_t i = 2; i < lines.size(); ++i) {
    if (i > 2) body += '\n';
    body += lines[i];
  }
  // Reached when the third and last line is empty, as in a header followed by three line feeds.
  if (body.empty()) return std::nullopt;
  auto wire = read_metadata_body(body);
  if (!wire) return std::nullopt;
  return to_metadata(*wire);
}

}  // namespace vorlan::manager
