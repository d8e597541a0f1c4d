#include "src/storage/sanitized_config.h"

#include <cstdint>
#include <stdexcept>

#include "src/base/utf8.h"
#include "src/git/config_file.h"

namespace vorlan::storage {
namespace {

// How an admitted value is cleaned before it is written.
enum class Redact : uint8_t {
  kNone,  // written as git read it
  kUrl,   // a URL: read as UTF-8 (invalid sequences become U+FFFD), then userinfo, query and
          // fragment go
  // A remote's name or, after `git push -u URL`, the URL itself with whatever credentials it
  // held: redacted like a URL when it has a scheme, else written as git read it.
  kUrlOrName,
};

struct AllowRule {
  std::string_view section;  // lower case
  std::string_view key;      // lower case; "*" admits every key of the section
  bool subsection;           // the section must carry a subsection (set) or none (clear)
  Redact redact;
};

constexpr Redact kNo = Redact::kNone;

// Searched in order; the first rule that fits an entry decides.
constexpr AllowRule kConfigAllowlist[] = {
    {"core", "repositoryformatversion", false, kNo},
    {"core", "bare", false, kNo},
    {"core", "filemode", false, kNo},
    {"core", "ignorecase", false, kNo},
    {"core", "precomposeunicode", false, kNo},
    {"core", "symlinks", false, kNo},
    {"core", "autocrlf", false, kNo},
    {"core", "eol", false, kNo},
    {"core", "commitgraph", false, kNo},
    {"core", "logallrefupdates", false, kNo},
    {"core", "compression", false, kNo},
    {"core", "loosecompression", false, kNo},
    {"core", "packedgitlimit", false, kNo},
    {"core", "packedgitwindowsize", false, kNo},
    {"core", "bigfilethreshold", false, kNo},
    {"core", "untrackedcache", false, kNo},
    {"extensions", "*", false, kNo},
    {"branch", "remote", true, Redact::kUrlOrName},
    {"branch", "merge", true, kNo},
    {"branch", "pushremote", true, Redact::kUrlOrName},
    {"branch", "rebase", true, kNo},
    {"remote", "fetch", true, kNo},
    {"remote", "push", true, kNo},
    {"remote", "url", true, Redact::kUrl},
    {"remote", "pushurl", true, Redact::kUrl},
    {"remote", "mirror", true, kNo},
    {"remote", "prune", true, kNo},
    {"remote", "prunetags", true, kNo},
    {"push", "default", false, kNo},
    {"push", "followtags", false, kNo},
    {"push", "recursesubmodules", false, kNo},
    {"pull", "rebase", false, kNo},
    {"pull", "ff", false, kNo},
    {"fetch", "prune", false, kNo},
    {"fetch", "prunetags", false, kNo},
    {"fetch", "recursesubmodules", false, kNo},
    {"merge", "ff", false, kNo},
    {"merge", "conflictstyle", false, kNo},
    {"rebase", "autostash", false, kNo},
    {"rebase", "autosquash", false, kNo},
    {"rerere", "enabled", false, kNo},
    {"rerere", "autoupdate", false, kNo},
    {"init", "defaultbranch", false, kNo},
    {"gc", "auto", false, kNo},
    {"gc", "reflogexpire", false, kNo},
    {"gc", "reflogexpireunreachable", false, kNo},
    {"gc", "pruneexpire", false, kNo},
    {"repack", "usedeltabaseoffset", false, kNo},
    {"repack", "writebitmaps", false, kNo},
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

std::string clean_value(const AllowRule& rule, const std::string& value) {
  switch (rule.redact) {
    case Redact::kNone:
      return value;
    case Redact::kUrlOrName:
      if (value.find("://") == std::string::npos) return value;
      [[fallthrough]];
    case Redact::kUrl:
      return redact_url(base::utf8_lossy(value));
  }
  throw std::logic_error("unknown redaction");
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
  // Writes each admitted entry as soon as it is read, so that nothing but the output grows with
  // the input; the header of a section is written with its first admitted entry.
  class Writer final : public git::ConfigVisitor {
   public:
    explicit Writer(std::string& out) : out_(out) {}

    void on_section(const git::ConfigSection& section) override {
      section_ = section;
      header_written_ = false;
    }

    void on_entry(const git::ConfigEntry& entry) override {
      const AllowRule* rule = find_rule(section_, entry.key);
      if (!rule) return;
      if (!header_written_) {
        append_section_header(out_, section_);
        header_written_ = true;
      }
      out_.push_back('\t');
      out_ += entry.key;
      // A key alone means true to git, so it stays alone: "key = " would read as false.
      if (entry.value) {
        out_ += " = ";
        append_value(out_, clean_value(*rule, *entry.value));
      }
      out_.push_back('\n');
    }

   private:
    std::string& out_;
    git::ConfigSection section_;
    bool header_written_ = false;
  };

  std::string out;
  out.reserve(raw.size() / 2 + kSanitizedConfigHeader.size());
  out += kSanitizedConfigHeader;
  Writer writer(out);
  // A file git would not read yields nothing of what came before the fault either.
  if (!git::read_config(raw, writer)) out.resize(kSanitizedConfigHeader.size());
  return out;
}

}  // namespace vorlan::storage
