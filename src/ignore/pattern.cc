/*
 * Turns one glob into regular-expression text and, where its form allows, into a plain string
 * comparison that can answer without the regex. Parser reads the glob byte by byte into a list of
 * tokens, to_regex() writes those tokens out as a regex, and Pattern::parse() then examines the
 * same tokens for a simple shape and for literal text that a match must contain. A syntax error in
 * the parser ends the process with its message. Case-insensitive patterns get the regex alone.
 */
#include "src/ignore/pattern.h"

#include <algorithm>
#include <optional>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace vorlan::ignore {
namespace {

// Token and Tokens contain each other, as a group holds token lists, so the name must be declared
// before the alias.
struct Token;
using Tokens = std::vector<Token>;

// Both ends are included; a single byte is stored with lo equal to hi.
struct ClassRange {
  uint8_t lo, hi;
};

// The kind says which fields count: byte for kLiteral, negated and ranges for kClass, alternates
// for kAlternates. The remaining kinds use none of them. A kAlternates token holds at least two
// lists, none of them empty, because close_group() reduces smaller groups.
struct Token {
  enum class Kind : uint8_t {
    kLiteral,
    kAny,                  // ?
    kStar,                 // *
    kRecursivePrefix,      // leading "**/"
    kRecursiveSuffix,      // trailing "/**"
    kRecursiveZeroOrMore,  // "/**/"
    kRecursiveAll,         // "**" alone
    kClass,
    kAlternates,
  };
  Kind kind;
  uint8_t byte = 0;
  bool negated = false;
  std::vector<ClassRange> ranges;
  std::vector<Tokens> alternates;
};

// Good for one parse() call, since pos_ is never reset. It keeps only a view, so the glob's text
// must outlive it.
class Parser {
 public:
  explicit Parser(std::string_view glob) : glob_(glob) {}

  Result<Tokens, std::string> parse() {
    // The stack of token lists: the top level, and inside a group the current alternative.
    std::vector<Tokens> stack(1);
    std::vector<Tokens> branches;  // finished alternatives of the open group
    bool in_group = false;
    while (pos_ < glob_.size()) {
      uint8_t c = static_cast<uint8_t>(glob_[pos_++]);
      // Taken anew for each byte: opening a group grows the stack, which may move the lists and
      // leave an older reference dangling.
      Tokens& cur = stack.back();
      switch (c) {
        case '?':
          cur.push_back({Token::Kind::kAny});
          break;
        case '*':
          star(cur, in_group);
          break;
        case '[': {
          auto cls = parse_class();
          if (!cls) return Err(std::move(cls).error());
          cur.push_back(std::move(*cls));
          break;
        }
        case '{':
          // With nesting refused, the stack never holds more than two lists, and one vector of
          // branches is enough.
          if (in_group) return Err(std::string("nested alternate groups are not allowed"));
          in_group = true;
          stack.emplace_back();
          break;
        case '}':
          if (!in_group) return Err(std::string("unopened alternate group; missing '{'"));
          in_group = false;
          // A "," finishes each alternative but the last, which ends here: in "{a,b}", "a" is
          // stored at the comma and "b" at the brace.
          branches.push_back(std::move(stack.back()));
          stack.pop_back();
          close_group(stack.back(), std::move(branches));
          // A moved-from vector has no guaranteed content, so it is cleared to let the next group
          // start empty.
          branches.clear();
          break;
        case ',':
          if (in_group) {
            branches.push_back(std::move(stack.back()));
            stack.back().clear();
          } else {
            cur.push_back(literal(c));
          }
          break;
        case '\\':
          if (pos_ >= glob_.size()) return Err(std::string("dangling '\\'"));
          // The byte after a backslash loses its special meaning, so "\\*" yields a literal star
          // and never reaches star().
          cur.push_back(literal(static_cast<uint8_t>(glob_[pos_++])));
          break;
        default:
          cur.push_back(literal(c));
      }
    }
    if (in_group) return Err(std::string("unclosed alternate group; missing '}'"));
    return std::move(stack[0]);
  }

 private:
  static Token literal(uint8_t c) { return Token{Token::Kind::kLiteral, c}; }

  // A "*" just read at pos_-1: "**" is recursive only as a whole path component.
  void star(Tokens& cur, bool in_group) {
    if (pos_ >= glob_.size() || glob_[pos_] != '*') {
      cur.push_back({Token::Kind::kStar});
      return;
    }
    ++pos_;  // the second '*'
    size_t start = pos_ - 2;
    bool at_start = start == 0 && !in_group;
    bool after_slash = start > 0 && glob_[start - 1] == '/' && !in_group;
    bool at_end = pos_ == glob_.size();
    bool before_slash = !at_end && glob_[pos_] == '/';
    if (!(at_start || after_slash) || !(at_end || before_slash) || in_group) {
      // Not a whole component: two stars mean one.
      if (cur.empty() || cur.back().kind != Token::Kind::kStar) cur.push_back({Token::Kind::kStar});
      return;
    }
    // After "**/" or "/**/" the separator before this "**" is already consumed: "**/**/" spans
    // no more than "**/" does, and a final "**" spans everything below.
    bool after_recursive = !cur.empty() && (cur.back().kind == Token::Kind::kRecursivePrefix ||
                                            cur.back().kind == Token::Kind::kRecursiveZeroOrMore);
    if (after_recursive) {
      Token::Kind prev = cur.back().kind;
      if (before_slash) {
        ++pos_;  // the '/'
      } else {
        cur.pop_back();
        cur.push_back({prev == Token::Kind::kRecursivePrefix ? Token::Kind::kRecursiveAll
                                                             : Token::Kind::kRecursiveSuffix});
      }
      return;
    }
    if (at_start && at_end) {
      cur.push_back({Token::Kind::kRecursiveAll});
    } else if (at_start) {
      ++pos_;  // the '/'
      cur.push_back({Token::Kind::kRecursivePrefix});
    } else if (at_end) {
      // The byte before is "/" and no recursive token has consumed it, as that case returned
      // above, so the token removed is that slash. kRecursiveSuffix supplies its own.
      cur.pop_back();  // the '/' before
      cur.push_back({Token::Kind::kRecursiveSuffix});
    } else {
      cur.pop_back();  // the '/' before
      ++pos_;          // the '/' after
      cur.push_back({Token::Kind::kRecursiveZeroOrMore});
    }
  }

  // Empty alternatives are dropped, so "foo{,.txt}" means "foo.txt" alone.
  static void close_group(Tokens& cur, std::vector<Tokens> branches) {
    std::vector<Tokens> kept;
    for (auto& b : branches) {
      if (!b.empty()) kept.push_back(std::move(b));
    }
    if (kept.empty()) return;  // "{}" or "{,}": matches the empty string
    // A single remaining alternative is spliced into the surrounding list. The result can then
    // still count as one literal run, which a kAlternates token would break.
    if (kept.size() == 1) {
      for (auto& t : kept[0]) cur.push_back(std::move(t));
      return;
    }
    Token t{Token::Kind::kAlternates};
    t.alternates = std::move(kept);
    cur.push_back(std::move(t));
  }

  // Starts just after the "[" and leaves pos_ just after the closing "]".
  Result<Token, std::string> parse_class() {
    Token t{Token::Kind::kClass};
    if (pos_ < glob_.size() && (glob_[pos_] == '!' || glob_[pos_] == '^')) {
      t.negated = true;
      ++pos_;
    }
    // A "]" in first place, also after "!" or "^", is a member: "[]a]" holds "]" and "a".
    bool first = true;
    int prev = -1;  // the last single byte, a possible range start
    while (true) {
      if (pos_ >= glob_.size()) return Err(std::string("unclosed character class; missing ']'"));
      uint8_t c = static_cast<uint8_t>(glob_[pos_++]);
      if (c == ']' && !first) break;
      first = false;
      // An escaped byte is a member: "\\-" is a "-", not a range.
      const bool escaped = c == '\\' && pos_ < glob_.size();
      if (escaped) c = static_cast<uint8_t>(glob_[pos_++]);
      // A "-" makes a range only between two members. In "[a-c-e]" the first one joins "a" and "c"
      // and resets prev, so the second is a plain member and the class holds a to c, "-" and "e".
      // In "[a-]" the "]" follows, so the "-" is a member too.
      if (c == '-' && !escaped && prev >= 0 && pos_ < glob_.size() && glob_[pos_] != ']') {
        uint8_t hi = static_cast<uint8_t>(glob_[pos_++]);
        if (hi == '\\' && pos_ < glob_.size()) hi = static_cast<uint8_t>(glob_[pos_++]);
        if (hi < prev) return Err(fmt::format("invalid range; '{}' > '{}'", char(prev), char(hi)));
        // prev is set only right after its own one-byte range was added, so the last range is the
        // one to widen.
        t.ranges.back().hi = hi;
        prev = -1;
        continue;
      }
      t.ranges.push_back({c, c});
      prev = c;
    }
    return t;
  }

  std::string_view glob_;
  size_t pos_ = 0;
};

bool is_ascii_letter(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One byte as a regular expression that matches it alone, in or out of a class ("-" is escaped:
// inside a class it would make a range).
void append_byte(std::string& re, uint8_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
      c == '/') {
    re += static_cast<char>(c);
  } else {
    // The doubled braces are fmt's way to print one brace, so "." becomes "\x{2e}". A byte above
    // 0x7F is written in the same way, on its own, so the regex describes bytes and not
    // characters.
    re += fmt::format("\\x{{{:02x}}}", c);
  }
}

void append_literal(std::string& re, uint8_t c, bool ci) {
  if (ci && is_ascii_letter(c)) {
    re += '[';
    // ASCII cases differ only in bit 0x20: setting it gives the lower case and clearing it the
    // upper, so "a" becomes "[aA]".
    re += static_cast<char>(c | 0x20);
    re += static_cast<char>(c & ~0x20);
    re += ']';
  } else {
    append_byte(re, c);
  }
}

void append_class_range(std::string& re, uint8_t lo, uint8_t hi) {
  append_byte(re, lo);
  if (hi != lo) {
    re += '-';
    append_byte(re, hi);
  }
}

void to_regex(const Tokens& tokens, bool ci, std::string& re) {
  for (const Token& t : tokens) {
    switch (t.kind) {
      case Token::Kind::kLiteral:
        append_literal(re, t.byte, ci);
        break;
      case Token::Kind::kAny:
        re += "[^/]";
        break;
      case Token::Kind::kStar:
        re += "[^/]*";
        break;
      case Token::Kind::kRecursivePrefix:
        re += "(?:/?|.*/)";
        break;
      case Token::Kind::kRecursiveSuffix:
        re += "/.*";
        break;
      case Token::Kind::kRecursiveZeroOrMore:
        re += "(?:/|/.*/)";
        break;
      case Token::Kind::kRecursiveAll:
        re += ".*";
        break;
      case Token::Kind::kClass:
        re += t.negated ? "[^" : "[";
        for (const ClassRange& r : t.ranges) {
          append_class_range(re, r.lo, r.hi);
          // The loop counter is an int because hi can be 255, where a uint8_t counter would wrap
          // to 0 and never end the loop.
          if (ci) {
            // Add the other case of the letters inside the range.
            for (int c = r.lo; c <= r.hi; ++c) {
              if (is_ascii_letter(static_cast<uint8_t>(c))) {
                append_byte(re, static_cast<uint8_t>(c ^ 0x20));
              }
            }
          }
        }
        re += ']';
        break;
      case Token::Kind::kAlternates:
        // The group keeps "|" from splitting the whole regex: "x{a,b}y" must give "x(?:a|b)y".
        re += "(?:";
        for (size_t i = 0; i < t.alternates.size(); ++i) {
          if (i > 0) re += '|';
          to_regex(t.alternates[i], ci, re);
        }
        re += ')';
        break;
    }
  }
}

// The literal bytes of tokens[from, to), or nothing when one of them is not a literal.
std::optional<std::string> literal_run(const Tokens& tokens, size_t from, size_t to) {
  // An empty span gives an empty string, not nullopt, so an empty glob counts as a literal.
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (tokens[i].kind != Token::Kind::kLiteral) return std::nullopt;
    out += static_cast<char>(tokens[i].byte);
  }
  return out;
}

// Whether no token of tokens[from, end) can match a "/".
bool matches_no_slash(const Tokens& tokens, size_t from) {
  for (size_t i = from; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    switch (t.kind) {
      case Token::Kind::kLiteral:
        if (t.byte == '/') return false;
        break;
      case Token::Kind::kAny:
      case Token::Kind::kStar:
        break;
      case Token::Kind::kClass: {
        const bool has_slash = std::ranges::any_of(
            t.ranges, [](const ClassRange& r) { return r.lo <= '/' && '/' <= r.hi; });
        // A class matches "/" when it lists it and is not negated, or is negated and does not list
        // it. "[!a]" has no "/" in its ranges, so it matches one and the answer is false.
        if (has_slash != t.negated) return false;
        break;
      }
      case Token::Kind::kAlternates:
        for (const Tokens& alt : t.alternates) {
          if (!matches_no_slash(alt, 0)) return false;
        }
        break;
      case Token::Kind::kRecursivePrefix:
      case Token::Kind::kRecursiveSuffix:
      case Token::Kind::kRecursiveZeroOrMore:
      case Token::Kind::kRecursiveAll:
        return false;
    }
  }
  return true;
}

}  // namespace

Result<Pattern, std::string> Pattern::parse(std::string_view glob, bool case_insensitive) {
  auto tokens = Parser(glob).parse();
  if (!tokens) return Err(std::move(tokens).error());
  const Tokens& tk = *tokens;
  Pattern p;
  to_regex(tk, case_insensitive, p.regex_);
  // The literals below would be compared by exact bytes and miss the other case, so no shape or
  // prefilter is set here.
  if (case_insensitive) return p;

  // Prefilter of the regex: a literal start, else the longest literal run.
  size_t lead = 0;
  while (lead < tk.size() && tk[lead].kind == Token::Kind::kLiteral) ++lead;
  if (lead > 0 && lead < tk.size()) {
    p.required_prefix_ = *literal_run(tk, 0, lead);
  } else {
    for (size_t i = 0; i < tk.size();) {
      size_t j = i;
      while (j < tk.size() && tk[j].kind == Token::Kind::kLiteral) ++j;
      if (j - i > p.required_literal_.size()) p.required_literal_ = *literal_run(tk, i, j);
      i = j == i ? i + 1 : j;
    }
  }

  if (auto lit = literal_run(tk, 0, tk.size())) {
    p.shape_ = Shape::kLiteral;
    p.literal_ = std::move(*lit);
    return p;
  }
  if (tk.empty() || tk[0].kind != Token::Kind::kRecursivePrefix) return p;
  p.matches_base_name_ = matches_no_slash(tk, 1);
  // "**/" followed by something without "/".
  auto no_slash = [](const std::string& s) { return s.find('/') == std::string::npos; };
  if (auto lit = literal_run(tk, 1, tk.size()); lit && no_slash(*lit)) {
    p.shape_ = Shape::kBasename;
    p.literal_ = std::move(*lit);
    return p;
  }
  if (tk.size() >= 3 && tk[1].kind == Token::Kind::kStar) {
    auto lit = literal_run(tk, 2, tk.size());
    if (lit && lit->size() >= 2 && (*lit)[0] == '.' && no_slash(*lit) &&
        lit->find('.', 1) == std::string::npos) {
      p.shape_ = Shape::kExtension;
      p.literal_ = lit->substr(1);
      return p;
    }
    if (lit && no_slash(*lit)) {
      p.shape_ = Shape::kBasenameSuffix;
      p.literal_ = std::move(*lit);
      return p;
    }
  }
  if (tk.size() >= 3 && tk.back().kind == Token::Kind::kStar) {
    auto lit = literal_run(tk, 1, tk.size() - 1);
    if (lit && no_slash(*lit)) {
      p.shape_ = Shape::kBasenamePrefix;
      p.literal_ = std::move(*lit);
      return p;
    }
  }
  return p;
}

}  // namespace vorlan::ignore
