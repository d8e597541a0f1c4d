/*
 * Parses absolute http and https URLs into a Url and writes a Url back out as text. parse_url
 * cleans the input, reads the scheme, then runs a state machine over the remaining bytes,
 * gathering each component in a shared buffer until a delimiter ends it. The host goes through
 * parse_host, which yields a bracketed IPv6 address, a dotted IPv4 address or a lower-case ASCII
 * domain. Components are stored already percent-encoded, with dot segments resolved and a default
 * port dropped, so Url::href only has to join them with their separators.
 */
#include "src/server/url.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include <fmt/format.h>

namespace vorlan::server {
namespace {

constexpr size_t kEof = static_cast<size_t>(-1);

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked is_hex first: any other byte falls through to the last line and
// gives a meaningless number.
unsigned hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// Changes ASCII letters only and ignores the locale, so bytes of 0x80 and above pass through
// unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The percent-encode sets, each a superset of the one before it.
enum class EncodeSet : uint8_t { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

// Tells whether a byte must be escaped in a given component. '%' is in none of the sets, so an
// escape already in the input, such as "%2F", is kept and not turned into "%252F".
bool in_set(unsigned char c, EncodeSet set) {
  // Control bytes, DEL (0x7f) and non-ASCII bytes are escaped whatever the set, so the cases below
  // only list printable characters.
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery:
      return in_set(c, EncodeSet::kQuery) || c == '\'';
    case EncodeSet::kPath:
      return in_set(c, EncodeSet::kQuery) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::kUserinfo:
      return in_set(c, EncodeSet::kPath) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= ']') || c == '|';
  }
  return true;
}

// Input code points arrive as UTF-8; encoding byte by byte is the same as encoding each code
// point's UTF-8 form, since every byte of a non-ASCII code point is in every set.
void percent_encode(char ch, EncodeSet set, std::string& out) {
  unsigned char c = static_cast<unsigned char>(ch);
  // Two upper-case hex digits with zero padding: byte 0x0A becomes "%0A", and the UTF-8 bytes C3
  // A9 become "%C3%A9".
  if (in_set(c, set)) {
    out += fmt::format("%{:02X}", c);
  } else {
    out += ch;
  }
}

// Decodes in a single pass and does not look at its own output again, so "%2541" gives "%41" and
// not "A". A '%' without two hex digits after it is copied as it is.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    // The length test comes first so that both digits exist before they are read; in "ab%4" the
    // '%' is therefore literal.
    if (c == '%' && i + 2 < in.size() && is_hex(static_cast<unsigned char>(in[i + 1])) &&
        is_hex(static_cast<unsigned char>(in[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(in[i + 2])));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
// Dots may be written as "%2e" in either case. Path segments are compared after encoding, which
// works because percent_encode leaves both '.' and '%' alone.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// One part of a dotted IPv4 address in decimal, octal ("0" prefix) or hexadecimal ("0x"); none
// when it is no number. Values beyond 32 bits are clamped, which keeps them out of range.
std::optional<uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  // The length test keeps a lone "0" out of both prefix branches, so it is read as decimal zero.
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  // Reached with nothing left only when the input was a bare "0x", which counts as zero.
  if (in.empty()) return 0;
  uint64_t value = 0;
  for (char ch : in) {
    unsigned char c = static_cast<unsigned char>(ch);
    unsigned digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (is_digit(c) && c - '0' < static_cast<int>(radix)) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // Clamping after each digit keeps the next multiplication far below 64 bits however long the
    // input is. 2^33 is above every limit parse_ipv4 tests, the largest being 2^32.
    if (value > (uint64_t{1} << 33)) value = uint64_t{1} << 33;
  }
  return value;
}

// Gives one part more than there are dots, empty parts included, so the result has at least one
// element and back() may be called on it. The parts are views into the caller's text and must not
// outlive it.
std::vector<std::string_view> split_dots(std::string_view in) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = in.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(in.substr(start));
      return parts;
    }
    parts.push_back(in.substr(start, dot - start));
    start = dot + 1;
  }
}

// The code points that the Punycode of RFC 3492 encodes in `in` (the part of an "xn--" label
// after its prefix), or none when it does not decode.
std::optional<std::vector<uint32_t>> punycode_decode(std::string_view in) {
  constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
  constexpr uint64_t kLimit = 0x10FFFF;
  std::vector<uint32_t> out;
  // Everything before the last '-' is literal ASCII; the rest encodes the insertions. For
  // "bcher-kva" the output starts as "bcher" and "kva" remains to be decoded.
  size_t delimiter = in.rfind('-');
  if (delimiter != std::string_view::npos) {
    for (char c : in.substr(0, delimiter)) out.push_back(static_cast<unsigned char>(c));
    in.remove_prefix(delimiter + 1);
  }
  // n is the code point to insert next and i the position, both carried from one insertion to the
  // next; bias sets the digit thresholds. In "kva" the digits 10, 21 and 0 give i = 10 + 21 * 35 =
  // 745. With six possible positions, n grows by 745 / 6 = 124 to 252 (U+00FC) and i becomes 1,
  // which yields "bücher".
  uint64_t n = 128, i = 0, bias = 72;
  bool first = true;
  while (!in.empty()) {
    const uint64_t old_i = i;
    uint64_t w = 1;
    for (uint64_t k = kBase;; k += kBase) {
      // The input ended in the middle of a number, before a digit below the threshold closed it.
      if (in.empty()) return std::nullopt;
      const char c = in.front();
      in.remove_prefix(1);
      uint64_t digit;
      // Only lower-case letters are accepted as digits, so the label has to be lower-cased before
      // it gets here.
      if (c >= 'a' && c <= 'z') {
        digit = uint64_t(c - 'a');
      } else if (c >= '0' && c <= '9') {
        digit = uint64_t(c - '0') + 26;
      } else {
        return std::nullopt;
      }
      i += digit * w;
      // The bounds on i and w keep digit * w, at most 35 times the limit, well inside 64 bits, so
      // no sum can wrap around before it is tested.
      if (i > kLimit * 64) return std::nullopt;
      const uint64_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
      if (digit < t) break;
      w *= kBase - t;
      if (w > kLimit * 64) return std::nullopt;
    }
    // Bias adaptation.
    uint64_t delta = first ? (i - old_i) / kDamp : (i - old_i) / 2;
    first = false;
    // out.size() + 1 is the length after the coming insertion, so the bias has to be adapted
    // before out grows.
    delta += delta / (out.size() + 1);
    uint64_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
      delta /= kBase - kTMin;
      k += kBase;
    }
    bias = k + (kBase - kTMin + 1) * delta / (delta + kSkew);
    n += i / (out.size() + 1);
    i %= out.size() + 1;
    if (n > kLimit) return std::nullopt;
    out.insert(out.begin() + std::ptrdiff_t(i), uint32_t(n));
    // Steps past the code point just inserted, so the next distance is counted from the position
    // after it.
    ++i;
  }
  return out;
}

// An "xn--" label as the URL parser accepts it, as far as can be told without Unicode's tables:
// Punycode that decodes to a label that is not empty and has no control character and no
// surrogate.
bool valid_punycode_label(std::string_view label) {
  // The caller has already matched the "xn--" prefix, so the label has at least the four
  // characters skipped here.
  std::optional<std::vector<uint32_t>> decoded = punycode_decode(label.substr(4));
  if (!decoded || decoded->empty()) return false;
  return std::ranges::none_of(
      *decoded, [](uint32_t c) { return (c >= 0x80 && c < 0xA0) || (c >= 0xD800 && c <= 0xDFFF); });
}

// Decides whether parse_host must treat a domain as IPv4. One trailing dot is ignored, so
// "1.2.3.4." counts, and so does "example.0x1", which parse_ipv4 then rejects.
bool ends_in_a_number(std::string_view in) {
  std::vector<std::string_view> parts = split_dots(in);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) {
        return is_digit(static_cast<unsigned char>(c));
      })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view in) {
  std::vector<std::string_view> parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    std::optional<uint64_t> n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255,
                     (address >> 8) & 255, address & 255);
}

// Takes the text between the brackets, fills eight 16-bit pieces from left to right, moves the
// pieces after "::" to the end, and returns the shortened form with its brackets.
std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // "::" takes up one piece index itself, which stays zero, and compress records the index after
    // it. A second "::" is refused in the loop.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<unsigned char>(at(p)));
      ++p;
      ++length;
    }
    // The hex digits just read were really the start of a dotted IPv4 tail, so the position goes
    // back and they are read again as decimal.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      // The tail fills two pieces, so it can start at index 6 at the latest.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
          unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!v4) {
            v4 = number;
          } else if (*v4 == 0) {
            return std::nullopt;
          } else {
            v4 = *v4 * 10 + number;
          }
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single ':' must be followed by something, so "1:" fails. In "1::" the next character is
      // the second ':', which the top of the loop handles.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Swaps the pieces read after "::" to the end, last one first, leaving zeros in the gap. For
    // "1::2", compress is 2 and piece is 3, so one swap moves the 2 from index 2 to index 7.
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  std::optional<size_t> run_start;
  // Starting at 1 means a single zero piece is not shortened, and the strict comparison below
  // keeps the first of two equally long runs.
  size_t run_length = 1;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > run_length) {
      run_start = i;
      run_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore_zero = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (run_start == i) {
      // In the middle of the address the piece before has already written one ':', so one more
      // completes the "::".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

bool is_forbidden_domain_byte(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

Result<std::string, UrlError> parse_host(std::string_view in) {
  if (!in.empty() && in.front() == '[') {
    // With '[' in front and ']' at the back the text has at least two bytes, so the subtraction
    // below cannot wrap around; a lone "[" fails here.
    if (in.back() != ']') return Err(UrlError::kInvalid);
    std::optional<std::string> v6 = parse_ipv6(in.substr(1, in.size() - 2));
    if (!v6) return Err(UrlError::kInvalid);
    return *v6;
  }
  // Decoding comes before every other check, so an escaped dot, delimiter or non-ASCII byte is
  // judged as the character it stands for.
  std::string domain = percent_decode(in);
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return Err(UrlError::kNonAsciiHost);
  }
  // Domain to ASCII, for ASCII input: letters lower-cased; a label in Punycode is kept as it is
  // when it decodes.
  for (char& c : domain) c = lower(c);
  // Runs after lower-casing, so "XN--" is recognised too and punycode_decode sees only the letter
  // case it accepts.
  for (std::string_view label : split_dots(domain)) {
    if (label.starts_with("xn--") && !valid_punycode_label(label)) return Err(UrlError::kInvalid);
  }
  if (domain.empty()) return Err(UrlError::kInvalid);
  // A '%' still present after decoding is refused here as well, so a doubly escaped host such as
  // "%2541" is invalid.
  for (char c : domain) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return Err(UrlError::kInvalid);
  }
  if (ends_in_a_number(domain)) {
    std::optional<std::string> v4 = parse_ipv4(domain);
    if (!v4) return Err(UrlError::kInvalid);
    return *v4;
  }
  return domain;
}

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

}  // namespace

// The fields are joined as stored, with no escaping here. A query or fragment that is present but
// empty still writes its '?' or '#', while an absent one writes nothing.
std::string Url::href() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += '@';
  }
  out += host;
  if (port) out += fmt::format(":{}", *port);
  for (const std::string& segment : path) out += "/" + segment;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url, UrlError> parse_url(std::string_view raw) {
  while (!raw.empty() && is_c0_or_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && is_c0_or_space(raw.back())) raw.remove_suffix(1);
  // Tabs and line breaks are dropped wherever they occur, even inside the scheme or host; later
  // positions refer to this cleaned copy, not to raw.
  std::string input;
  input.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  // Scheme: an ASCII letter, then letters, digits, "+", "-" and ".", then ":".
  size_t colon = 0;
  if (input.empty() || !is_alpha(static_cast<unsigned char>(input[0]))) {
    return Err(UrlError::kNoScheme);
  }
  while (colon < input.size()) {
    unsigned char c = static_cast<unsigned char>(input[colon]);
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) break;
    ++colon;
  }
  if (colon == input.size() || input[colon] != ':') return Err(UrlError::kNoScheme);
  Url url;
  for (size_t i = 0; i < colon; ++i) url.scheme += lower(input[i]);
  if (url.scheme != "http" && url.scheme != "https") return Err(UrlError::kUnsupportedScheme);
  // Kept so that a port equal to the default can be dropped later.
  const uint16_t default_port = url.scheme == "http" ? 80 : 443;

  enum class State : uint8_t {
    kAuthoritySlashes,
    kIgnoreSlashes,
    kAuthority,
    kHost,
    kPort,
    kPathStart,
    kPath,
    kQuery,
    kFragment,
  };
  State state = State::kAuthoritySlashes;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  auto c_at = [&](size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };
  // "pointer" as in the standard: it may step back one before the next turn advances it.
  for (size_t pointer = colon + 1;; ++pointer) {
    const int c = c_at(pointer);
    const bool eof = c == -1;
    switch (state) {
      case State::kAuthoritySlashes:
        if (c == '/' && c_at(pointer + 1) == '/') {
          ++pointer;
        } else {
          --pointer;
        }
        state = State::kIgnoreSlashes;
        break;
      case State::kIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --pointer;
        }
        break;
      case State::kAuthority:
        if (c == '@') {
          // An earlier '@' turned out to belong to the user info, so it is put back in escaped
          // form: "a@b@h" gives the user name "a%40b" and the host "h".
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first ':' separates user name from password; later ones are in the user
            // info set and become "%3A".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(b, EncodeSet::kUserinfo,
                           password_token_seen ? url.password : url.username);
          }
          buffer.clear();
        } else if (eof || c == '/' || c == '?' || c == '#' || c == '\\') {
          if (at_sign_seen && buffer.empty()) return Err(UrlError::kInvalid);
          // The text since the last '@' is the host and port, not user info. This steps back to
          // just before it, and the loop's increment lands on its first byte, to be read again in
          // the host state.
          pointer -= buffer.size() + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::kHost:
        // Colons inside brackets belong to an IPv6 address, so only one outside them starts the
        // port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return Err(UrlError::kInvalid);
          url.host = VORLAN_TRY(parse_host(buffer));
          buffer.clear();
          state = State::kPort;
        } else if (eof || c == '/' || c == '?' || c == '#' || c == '\\') {
          // Leaves the delimiter, or the end of input, for the path states to see again.
          --pointer;
          if (buffer.empty()) return Err(UrlError::kInvalid);
          url.host = VORLAN_TRY(parse_host(buffer));
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      case State::kPort:
        if (!eof && is_digit(static_cast<unsigned char>(c))) {
          buffer += static_cast<char>(c);
        } else if (eof || c == '/' || c == '?' || c == '#' || c == '\\') {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              // Tested after each digit, so port cannot overflow however many digits follow;
              // leading zeros do no harm, and "00080" is 80.
              if (port > 65535) return Err(UrlError::kInvalid);
            }
            if (port != default_port) url.port = static_cast<uint16_t>(port);
            buffer.clear();
          }
          state = State::kPathStart;
          --pointer;
        } else {
          return Err(UrlError::kInvalid);
        }
        break;
      case State::kPathStart:
        state = State::kPath;
        if (c != '/' && c != '\\') --pointer;
        break;
      case State::kPath:
        if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          const bool slash = c == '/' || c == '\\';
          if (is_double_dot(buffer)) {
            // At the root there is nothing to remove, so extra ".." segments have no effect.
            if (!url.path.empty()) url.path.pop_back();
            // A dot segment at the end of the path leaves an empty last segment, which keeps the
            // trailing slash: "/a/b/.." becomes "/a/". Before a slash nothing is added, because
            // the next segment follows.
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            // Set even when nothing follows, which keeps "?" with no text distinct from no query;
            // the query state also needs the string to exist before it writes to it.
            url.query.emplace();
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::kFragment;
          }
        } else {
          percent_encode(static_cast<char>(c), EncodeSet::kPath, buffer);
        }
        break;
      case State::kQuery:
        if (eof || c == '#') {
          for (char b : buffer) percent_encode(b, EncodeSet::kSpecialQuery, *url.query);
          buffer.clear();
          if (c == '#') {
            url.fragment.emplace();
            state = State::kFragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::kFragment:
        if (!eof) percent_encode(static_cast<char>(c), EncodeSet::kFragment, *url.fragment);
        break;
    }
    // The end of input is handled as a turn of its own. States that only hand over there step back
    // first, so this test fails and the next state sees the end too; the path, query and fragment
    // states let the loop finish. A path that gets this far therefore has at least one segment.
    if (pointer >= input.size()) break;
  }
  return url;
}

}  // namespace vorlan::server
