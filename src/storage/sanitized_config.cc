#include "src/storage/sanitized_config.h"

#include "src/base/utf8.h"
#include "src/git/config_file.h"

namespace vorlan::storage {
namespace {

struct AllowRule {
  std::string_view section;  // lower case
  std::string_view key;      // lower case; "*" admits every key of the section
  bool subsection;           // the section must carry a subsection (set) or none (clear)
  bool redact;               // the value is a URL whose userinfo, query and fragment go
};

// Searched in order; the first rule that fits an entry decides.
constexpr AllowRule kConfigAllowlist[] = {
    {"core", "repositoryformatversion", false, false},
    {"core", "bare", false, false},
    {"core", "filemode", false, false},
    {"core", "ignorecase", false, false},
    {"core", "precomposeunicode", false, false},
    {"core", "symlinks", false, false},
    {"core", "autocrlf", false, false},
    {"core", "eol", false, false},
    {"core", "commitgraph", false, false},
    {"core", "logallrefupdates", false, false},
    {"core", "compression", false, false},
    {"core", "loosecompression", false, false},
    {"core", "packedgitlimit", false, false},
    {"core", "packedgitwindowsize", false, false},
    {"core", "bigfilethreshold", false, false},
    {"core", "untrackedcache", false, false},
    {"extensions", "*", false, false},
    {"branch", "remote", true, false},
    {"branch", "merge", true, false},
    {"branch", "pushremote", true, false},
    {"branch", "rebase", true, false},
    {"remote", "fetch", true, false},
    {"remote", "push", true, false},
    {"remote", "url", true, true},
    {"remote", "pushurl", true, true},
    {"remote", "mirror", true, false},
    {"remote", "prune", true, false},
    {"remote", "prunetags", true, false},
    {"push", "default", false, false},
    {"push", "followtags", false, false},
    {"push", "recursesubmodules", false, false},
    {"pull", "rebase", false, false},
    {"pull", "ff", false, false},
    {"fetch", "prune", false, false},
    {"fetch", "prunetags", false, false},
    {"fetch", "recursesubmodules", false, false},
    {"merge", "ff", false, false},
    {"merge", "conflictstyle", false, false},
    {"rebase", "autostash", false, false},
    {"rebase", "autosquash", false, false},
    {"rerere", "enabled", false, false},
    {"rerere", "autoupdate", false, false},
    {"init", "defaultbranch", false, false},
    {"gc", "auto", false, false},
    {"gc", "reflogexpire", false, false},
    {"gc", "reflogexpireunreachable", false, false},
    {"gc", "pruneexpire", false, false},
    {"repack", "usedeltabaseoffset", false, false},
    {"repack", "writebitmaps", false, false},
};
static_assert(std::size(kConfigAllowlist) == 49);

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `lower` is already in lower case.
bool equals_ignore_case(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (ascii_lower(s[i]) != lower[i]) return false;
  }
  return true;
}

const AllowRule* find_rule(const git::ConfigSection& section, std::string_view key) {
  for (const AllowRule& rule : kConfigAllowlist) {
    if (equals_ignore_case(section.name, rule.section) &&
        rule.subsection == section.subsection.has_value() &&
        (rule.key == "*" || equals_ignore_case(key, rule.key))) {
      return &rule;
    }
  }
  return nullptr;
}

// Keeps scheme, host, port and path of a URL; drops the userinfo (up to the authority's last
// "@"), the query and the fragment. A value without "://" (such as git@host:path) is kept whole.
std::string redact_url(std::string_view s) {
  const size_t scheme_end = s.find("://");
  if (scheme_end == std::string_view::npos) return std::string(s);
  const size_t authority_start = scheme_end + 3;
  size_t authority_end = s.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = s.size();
  size_t host_start = authority_start;
  const std::string_view authority = s.substr(authority_start, authority_end - authority_start);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) host_start += at + 1;
  size_t path_end = s.find_first_of("?#", authority_end);
  if (path_end == std::string_view::npos) path_end = s.size();
  std::string out(s.substr(0, authority_start));
  out += s.substr(host_start, authority_end - host_start);
  out += s.substr(authority_end, path_end - authority_end);
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// A value in a form git reads back as the same bytes. Quotes keep outer blanks and comment
// marks; they also keep a carriage return, which git would otherwise read as a blank.
void append_value(std::string& out, std::string_view value) {
  const bool quoted = (!value.empty() && (is_blank(value.front()) || is_blank(value.back()))) ||
                      value.find_first_of(";#\r") != std::string_view::npos;
  if (quoted) out.push_back('"');
  for (char c : value) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out.push_back(c);
    }
  }
  if (quoted) out.push_back('"');
}

void append_section_header(std::string& out, const git::ConfigSection& section) {
  out.push_back('[');
  out += section.name;
  if (section.subsection) {
    out += " \"";
    for (char c : *section.subsection) {
      // The dotted form means the subsection in lower case; the quoted form keeps case.
      if (section.dotted) c = ascii_lower(c);
      if (c == '\\' || c == '"') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out += "]\n";
}

}  // namespace

std::string sanitize_config(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() / 2 + kSanitizedConfigHeader.size());
  out += kSanitizedConfigHeader;
  auto parsed = git::parse_config(raw);
  if (!parsed) return out;
  for (const git::ConfigSection& section : parsed->sections) {
    bool header_written = false;
    for (const git::ConfigEntry& entry : section.entries) {
      const AllowRule* rule = find_rule(section, entry.key);
      if (!rule) continue;
      if (!header_written) {
        append_section_header(out, section);
        header_written = true;
      }
      out.push_back('\t');
      out += entry.key;
      // A key alone means true to git, so it stays alone: "key = " would read as false.
      if (entry.value) {
        out += " = ";
        append_value(out, rule->redact ? redact_url(base::utf8_lossy(*entry.value)) : *entry.value);
      }
      out.push_back('\n');
    }
  }
  return out;
}

}  // namespace vorlan::storage
