#include "src/git/config_file.h"

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace vorlan::git {
namespace {

using namespace std::literals;
using testing::TempDir;

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// What `git config --list -z` prints for a parsed file: each variable's full name in git's
// spelling (section and key in lower case, a dotted subsection too), then "\n" and the value, or
// nothing for a key alone, then a NUL byte.
std::string as_git_list(const ConfigFile& file) {
  std::string out;
  for (const auto& s : file.sections) {
    std::string prefix = ascii_lower(s.name) + ".";
    if (s.subsection) prefix += (s.dotted ? ascii_lower(*s.subsection) : *s.subsection) + ".";
    for (const auto& e : s.entries) {
      out += prefix + ascii_lower(e.key);
      if (e.value) out += "\n" + *e.value;
      out.push_back('\0');
    }
  }
  return out;
}

// Every value and name rule is checked against git itself: a file git reads gives the same
// variables and values in the same order, and a file git refuses is refused.
TEST(ConfigFileTest, ReadsWhatGitReads) {
  const struct {
    std::string_view name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"plain", "[core]\n\tbare = false\n\tfilemode = true\n"},
      {"letter case kept", "[Core]\n\tIgnoreCase = True\n"},
      {"key alone and key with nothing", "[core]\n\tbare\n\tfilemode =\n\tsymlinks = \t \n"},
      {"quoted subsection with escapes", "[remote \"a\\\"b\\\\c\\x\"]\n\turl = u\n"},
      {"empty subsection", "[remote \"\"]\n\turl = u\n"},
      {"dotted form", "[Branch.Feat.X]\n\tmerge = m\n"},
      {"same section twice", "[a]\n\tk = 1\n[b]\n\tk = 2\n[a]\n\tk = 3\n\tk = 4\n"},
      {"entry on the header line", "[a] k = 1\n[b]k=2 ; c\n"},
      {"comments and blanks", "# top\n; top\n\n  [a]  # after\n\tk = v # trailing\n\t; k = no\n"},
      {"quotes keep blanks and comment marks", "[a]\n\tk = \" x \" y \"#;\" z\n"},
      {"inner blanks counted, outer dropped", "[a]\n\tk =   x \t y   \n"},
      {"escapes", "[a]\n\tk = a\\tb\\nc\\\\d\\\"e\\bf\n"},
      {"continuation lines", "[a]\n\tk = one \\\n  two\\\n\"three\\\nfour\"\n"},
      {"comment swallows the backslash", "[a]\n\tk = v ; c \\\n\tj = w\n"},
      {"backslash at end of file", "[a]\n\tk = v\\"},
      {"crlf", "[a]\r\n\tk = 1 \\\r\n 2\r\n\tj\r\n"},
      {"lone cr is a blank", "[a]\r\r\n\tk = x\ry\n\tj = \"x\ry\"\n"},
      {"form feed is no blank", "[a]\n\tk = \fx\f\n"},
      {"byte-order mark", "\xEF\xBB\xBF[a]\n\tk = 1\n"},
      {"no final newline", "[a]\n\tk = 1"},
      {"key with digits and dash", "[a]\n\tk-1x = 1\n"},
      {"bytes above ascii in a value", "[a]\n\tk = \xFF\xC3\x28 \xE2\x82\xAC\n"},
      {"subsection with bytes above ascii", "[a \"\xE2\x82\xAC\xFF\"]\n\tk = 1\n"},
      {"empty name with subsection", "[ \"x\"]\n\tk = 1\n[.y]\n\tk = 2\n"},
      {"rejected: unclosed header", "[core\n\tbare = true\n"},
      {"rejected: header at end of file", "[a]\n\tk = 1\n[b"},
      {"rejected: empty header", "[]\n\tk = 1\n"},
      {"rejected: text after subsection", "[a \"b\"x]\n\tk = 1\n"},
      {"rejected: blank before bracket", "[a \"b\" ]\n\tk = 1\n"},
      {"rejected: unquoted subsection", "[a b]\n\tk = 1\n"},
      {"rejected: newline in subsection", "[a \"b\\\nc\"]\n\tk = 1\n"},
      {"rejected: underscore in name", "[a_b]\n\tk = 1\n"},
      {"rejected: slash in dotted name", "[a.b/c]\n\tk = 1\n"},
      {"rejected: unterminated quote", "[a]\n\tk = \"open\n\tj = 1\n"},
      {"rejected: quote open at end", "[a]\n\tk = \"open"},
      {"rejected: unknown escape", "[a]\n\tk = a\\qb\n"},
      {"rejected: key starts with digit", "[a]\n\t1k = 1\n"},
      {"rejected: comment after bare key", "[a]\n\tk ;c\n"},
      {"rejected: dot in key", "[a]\n\tk.x = 1\n"},
      {"rejected: non-ascii key", "[a]\n\t\xC3\xA9 = 1\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(dir / "config", c.text);
    auto git = testing::git_may_fail(dir.path(), {"config", "-f", "config", "--list", "-z"});
    auto parsed = parse_config(c.text);
    ASSERT_EQ(parsed.has_value(), git.status == 0) << git.err;
    if (parsed) {
      EXPECT_EQ(as_git_list(*parsed), git.out);
    }
  }
}

// Read as git reads it, a NUL byte is a character of a value, a subsection or a comment, and
// stops the file where a name or a key is due: git's verdict, line for line.
TEST(ConfigFileTest, NulBytesWhereGitTakesThem) {
  const struct {
    std::string_view name;
    std::string text;
  } cases[] = {
      {"in a value", std::string("[a]\n\tk = a\0b\n", 12)},
      {"in a quoted value", std::string("[a]\n\tk = \"a\0b\"\n", 14)},
      {"in a comment", std::string("[a]\n\tk = 1 ;\0\n# \0\n", 18)},
      {"in a subsection", std::string("[a \"x\0\"]\n", 10)},
      {"at the start of a line", std::string("[a]\n\0k = 1\n", 11)},
      {"at the end", std::string("[a]\n\tk = 1\n\0", 12)},
      {"first", std::string("\0[a]\n", 5)},
      {"in a key", std::string("[a]\n\tk\0 = 1\n", 12)},
      {"in a section name", std::string("[a\0]\n", 5)},
  };
  TempDir dir;
  class Ignore final : public ConfigVisitor {
    void on_section(const ConfigSection&) override {}
    void on_entry(const ConfigEntry&) override {}
  } ignore;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(dir / "config", c.text);
    auto git = testing::git_may_fail(dir.path(), {"config", "-f", "config", "--list"});
    auto read = read_config(c.text, ignore, NulBytes::kAsGit);
    EXPECT_EQ(read.has_value(), git.status == 0) << git.err;
    if (!read) {
      EXPECT_NE(git.err.find(read.error().message() + " "), std::string::npos) << git.err;
    }
    EXPECT_FALSE(read_config(c.text, ignore).has_value());
  }
}

// The reader keeps what git folds away: spelling, the form of the header, repeated sections, and
// the difference between a key alone and a key with an empty value.
TEST(ConfigFileTest, KeepsSpellingAndEveryOccurrence) {
  auto parsed = parse_config(
      "lost = 1\n"
      "[Remote \"Origin\"]\n\tURL = a\n\tFetch\n"
      "[Branch.Main]\n\tmerge =\n"
      "[Remote \"Origin\"]\n\tURL = b\n"
      "[include]\n\tpath = /elsewhere\n");
  ASSERT_TRUE(parsed.has_value());
  const std::vector<ConfigSection> want = {
      {"Remote", "Origin", false, {{"URL", "a"}, {"Fetch", std::nullopt}}},
      {"Branch", "Main", true, {{"merge", ""}}},
      {"Remote", "Origin", false, {{"URL", "b"}}},
      {"include", std::nullopt, false, {{"path", "/elsewhere"}}},
  };
  EXPECT_EQ(parsed->sections, want);
}

// The streaming reader reports each section and entry as it reads them, entries before the first
// header not at all, and stops at a fault after reporting what came before it.
TEST(ConfigFileTest, ReadConfigReportsInFileOrder) {
  class Recorder final : public ConfigVisitor {
   public:
    void on_section(const ConfigSection& section) override {
      EXPECT_TRUE(section.entries.empty());
      events.push_back("[" + section.name + "|" + section.subsection.value_or("-") + "]");
    }
    void on_entry(const ConfigEntry& entry) override {
      events.push_back(entry.key + "=" + entry.value.value_or("(alone)"));
    }
    std::vector<std::string> events;
  };

  Recorder ok;
  ASSERT_TRUE(read_config("lost = 1\n[A.b]\n\tk\n[c \"D\"] j = 2\n[A.b]\n\tk =\n", ok));
  EXPECT_EQ(ok.events,
            (std::vector<std::string>{"[A|b]", "k=(alone)", "[c|D]", "j=2", "[A|b]", "k="}));

  Recorder cut;
  auto result = read_config("[a]\n\tk = 1\n[b]\n\tj = \"open\n\tl = 3\n", cut);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().line, 4u);
  EXPECT_EQ(cut.events, (std::vector<std::string>{"[a|-]", "k=1", "[b|-]"}));
}

// Hostile bytes end in a clean refusal or a clean result, never a crash; the line of a refusal
// is reported.
TEST(ConfigFileTest, RefusesHostileInputCleanly) {
  EXPECT_EQ(parse_config("[a]\n\tk = x\0y\n"sv).error().line, 2u);
  EXPECT_EQ(parse_config("[a]\n# \0\n"sv).error().message(), "bad config line 2");
  EXPECT_EQ(parse_config("[a]\n\n\tk = \"x\n").error().line, 3u);

  std::string huge = "[a]\n\tk = " + std::string(16 << 20, 'x') + "\n";
  auto parsed = parse_config(huge);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->sections[0].entries[0].value->size(), 16u << 20);

  std::string open_quote = "[a]\n\tk = \"" + std::string(1 << 20, '\\') + "\\";
  EXPECT_FALSE(parse_config(open_quote).has_value());
  EXPECT_FALSE(parse_config(std::string(1 << 20, '[')).has_value());
}

}  // namespace
}  // namespace vorlan::git
