#include "src/git/config_file.h"

#include <fmt/format.h>

namespace vorlan::git {
namespace {

// Git's own character classes: ASCII only, whatever the locale. A form feed or a vertical tab is
// not whitespace to git.
bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_key_char(int c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '-'; }

// Reads the file one character at a time the way git does: a carriage return right before a
// line feed disappears, and the end of the input reads as one more line feed with eof() set.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {
    if (bytes_.starts_with("\xEF\xBB\xBF")) pos_ = 3;  // a UTF-8 byte-order mark
  }

  int next() {
    line_of_last_ = newlines_ + 1;
    if (pos_ >= bytes_.size()) {
      eof_ = true;
      return '\n';
    }
    int c = static_cast<unsigned char>(bytes_[pos_++]);
    if (c == '\r' && pos_ < bytes_.size() && bytes_[pos_] == '\n') {
      c = '\n';
      ++pos_;
    }
    if (c == '\n') ++newlines_;
    return c;
  }

  bool eof() const { return eof_; }
  size_t line() const { return line_of_last_; }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
  size_t newlines_ = 0;
  size_t line_of_last_ = 1;
  bool eof_ = false;
};

// `[name "subsection"]` after the blank that ended the name; `c` is that blank.
bool parse_quoted_subsection(Cursor& cur, int c, ConfigSection& section) {
  do {
    if (c == '\n') return false;
    c = cur.next();
  } while (is_space(c));
  if (c != '"') return false;
  std::string sub;
  for (;;) {
    c = cur.next();
    if (c == '\n') return false;
    if (c == '"') break;
    if (c == '\\') {
      c = cur.next();  // any character stands for itself after a backslash
      if (c == '\n') return false;
    }
    sub.push_back(static_cast<char>(c));
  }
  if (cur.next() != ']') return false;
  section.subsection = std::move(sub);
  return true;
}

// The rest of a section header after its "[".
bool parse_header(Cursor& cur, ConfigSection& section) {
  for (;;) {
    int c = cur.next();
    if (cur.eof()) return false;
    if (c == ']') break;
    if (is_space(c)) return parse_quoted_subsection(cur, c, section);
    if (!is_key_char(c) && c != '.') return false;
    section.name.push_back(static_cast<char>(c));
  }
  if (section.name.empty()) return false;  // "[]"
  if (size_t dot = section.name.find('.'); dot != std::string::npos) {
    section.subsection = section.name.substr(dot + 1);
    section.name.resize(dot);
    section.dotted = true;
  }
  return true;
}

// The value after "=", up to the end of its (last continued) line.
std::optional<std::string> parse_value(Cursor& cur) {
  std::string value;
  bool quoted = false;
  bool comment = false;
  size_t pending_spaces = 0;  // blanks seen outside quotes, kept only if more text follows
  for (;;) {
    int c = cur.next();
    if (c == '\n') {
      if (quoted) return std::nullopt;
      return value;
    }
    if (comment) continue;
    if (is_space(c) && !quoted) {
      if (!value.empty()) ++pending_spaces;
      continue;
    }
    if (!quoted && (c == ';' || c == '#')) {
      comment = true;
      continue;
    }
    value.append(pending_spaces, ' ');
    pending_spaces = 0;
    if (c == '\\') {
      c = cur.next();
      switch (c) {
        case '\n':
          continue;  // continuation line
        case 't':
          c = '\t';
          break;
        case 'b':
          c = '\b';
          break;
        case 'n':
          c = '\n';
          break;
        case '\\':
        case '"':
          break;
        default:
          return std::nullopt;
      }
      value.push_back(static_cast<char>(c));
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    value.push_back(static_cast<char>(c));
  }
}

// A key starting with the letter `c`, then its optional "= value".
bool parse_entry(Cursor& cur, int c, ConfigEntry& entry) {
  entry.key.push_back(static_cast<char>(c));
  for (;;) {
    c = cur.next();
    if (cur.eof() || !is_key_char(c)) break;
    entry.key.push_back(static_cast<char>(c));
  }
  while (c == ' ' || c == '\t') c = cur.next();
  if (c == '\n') return true;  // the key alone: true
  if (c != '=') return false;
  entry.value = parse_value(cur);
  return entry.value.has_value();
}

}  // namespace

std::string ConfigSyntaxError::message() const { return fmt::format("bad config line {}", line); }

Result<void, ConfigSyntaxError> read_config(std::string_view bytes, ConfigVisitor& visitor,
                                            NulBytes nul_bytes) {
  const size_t nul = nul_bytes == NulBytes::kRefused ? bytes.find('\0') : std::string_view::npos;
  if (nul != std::string_view::npos) {
    size_t line = 1;
    for (size_t i = 0; i < nul; ++i) line += bytes[i] == '\n';
    return Err(ConfigSyntaxError{.line = line});
  }
  Cursor cur(bytes);
  bool in_section = false;
  bool comment = false;
  for (;;) {
    int c = cur.next();
    if (c == '\n') {
      if (cur.eof()) return {};
      comment = false;
      continue;
    }
    if (comment || is_space(c)) continue;
    if (c == '#' || c == ';') {
      comment = true;
      continue;
    }
    if (c == '[') {
      ConfigSection section;
      if (!parse_header(cur, section)) return Err(ConfigSyntaxError{.line = cur.line()});
      visitor.on_section(section);
      in_section = true;
      continue;  // an entry may follow on the same line
    }
    if (!is_alpha(c)) return Err(ConfigSyntaxError{.line = cur.line()});
    ConfigEntry entry;
    if (!parse_entry(cur, c, entry)) return Err(ConfigSyntaxError{.line = cur.line()});
    if (in_section) visitor.on_entry(entry);
  }
}

Result<ConfigFile, ConfigSyntaxError> parse_config(std::string_view bytes) {
  class Collector final : public ConfigVisitor {
   public:
    void on_section(const ConfigSection& section) override { file.sections.push_back(section); }
    void on_entry(const ConfigEntry& entry) override {
      file.sections.back().entries.push_back(entry);
    }
    ConfigFile file;
  } collector;
  VORLAN_TRY(read_config(bytes, collector));
  return std::move(collector.file);
}

}  // namespace vorlan::git
