#include "src/storage/sanitized_config.h"

#include <algorithm>
#include <cctype>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "src/git/config_file.h"
#include "tests/support/testing.h"

namespace vorlan::storage {
namespace {

using namespace std::literals;
using testing::TempDir;

// The variables of a file as `git config --list -z` gives them, in file order: the full name,
// then "\n" and the value, or nothing more for a key alone (which git reads as true, while
// `--get-all` shows it just like an empty value).
std::vector<std::string> git_list(const std::string& dir, const std::string& file) {
  auto listed = testing::git(dir, {"config", "-f", file, "--list", "-z"});
  std::vector<std::string> items;
  std::string_view rest = listed.out;
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    items.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return items;
}

std::string_view name_of(std::string_view item) { return item.substr(0, item.find('\n')); }

// The items of `list` that belong to the variable `name`, in order.
std::vector<std::string> items_of(const std::vector<std::string>& list, std::string_view name) {
  std::vector<std::string> items;
  for (const std::string& item : list) {
    if (name_of(item) == name) items.push_back(item);
  }
  return items;
}

// Whether the variable `name` may be redacted: a remote's URL always, a branch's remote or push
// remote when the input gives it a URL.
bool is_redacted(std::string_view name, const std::vector<std::string>& in_items) {
  if (name.starts_with("remote.")) return name.ends_with(".url") || name.ends_with(".pushurl");
  if (!name.starts_with("branch.") ||
      !(name.ends_with(".remote") || name.ends_with(".pushremote"))) {
    return false;
  }
  return std::ranges::any_of(
      in_items, [](const std::string& item) { return item.find("://") != std::string::npos; });
}

// The header is fixed text, written before anything else; an empty file gives it alone.
TEST(SanitizedConfigTest, EmptyInputGivesTheHeaderAlone) {
  EXPECT_EQ(sanitize_config(""),
            "# This file was sanitized by Quokka's codebase snapshot pipeline.\n"
            "# The user's on-disk .git/config was filtered through a strict default-deny\n"
            "# allowlist of sections and keys, with userinfo redacted from remote URLs.\n");
}

// Every input is checked four ways: the exact output; git reads the output; git reads every
// admitted, unredacted variable of the output exactly as it reads the input; and an input git
// refuses gives the header alone. "SECRET" marks what must never come through.
TEST(SanitizedConfigTest, KeepsOnlyAdmittedEntriesAsGitReadsThem) {
  const struct {
    std::string_view name;
    std::string in;
    std::string out;  // after the header
  } cases[] = {
      {"empty", "", ""},
      {"core of a fresh repository",
       "[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = false\n"
       "\tlogallrefupdates = true\n",
       "[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = false\n"
       "\tlogallrefupdates = true\n"},
      {"clone with credentials",
       "[remote \"origin\"]\n\turl = https://alice:SECRET@github.com/o/r.git\n"
       "\tfetch = +refs/heads/*:refs/remotes/origin/*\n"
       "[branch \"main\"]\n\tremote = origin\n\tmerge = refs/heads/main\n",
       "[remote \"origin\"]\n\turl = https://github.com/o/r.git\n"
       "\tfetch = +refs/heads/*:refs/remotes/origin/*\n"
       "[branch \"main\"]\n\tremote = origin\n\tmerge = refs/heads/main\n"},
      {"userinfo holding @", "[remote \"o\"]\n\turl = https://a@b.c:SECRET@host:8443/p\n",
       "[remote \"o\"]\n\turl = https://host:8443/p\n"},
      {"@ in the path stays", "[remote \"o\"]\n\turl = https://host/org/repo@v1.2\n",
       "[remote \"o\"]\n\turl = https://host/org/repo@v1.2\n"},
      {"query and fragment go", "[remote \"o\"]\n\turl = https://host/r.git?token=SECRET#f\n",
       "[remote \"o\"]\n\turl = https://host/r.git\n"},
      {"fragment right after the host", "[remote \"o\"]\n\turl = https://SECRET@host#x?SECRET\n",
       "[remote \"o\"]\n\turl = https://host\n"},
      {"query right after the port", "[remote \"o\"]\n\turl = http://host:8080?x=SECRET\n",
       "[remote \"o\"]\n\turl = http://host:8080\n"},
      {"short form kept whole", "[remote \"o\"]\n\turl = git@github.com:o/r.git\n",
       "[remote \"o\"]\n\turl = git@github.com:o/r.git\n"},
      {"scheme alone", "[remote \"o\"]\n\turl = https://\n", "[remote \"o\"]\n\turl = https://\n"},
      {"push url", "[remote \"o\"]\n\tpushurl = ssh://git:SECRET@host/r\n",
       "[remote \"o\"]\n\tpushurl = ssh://host/r\n"},
      {"url with blanks stays quoted", "[remote \"o\"]\n\turl = \" https://SECRET@h/ \"\n",
       "[remote \"o\"]\n\turl = \" https://h/ \"\n"},
      {"url alone on its line", "[remote \"o\"]\n\tURL\n", "[remote \"o\"]\n\tURL\n"},
      {"invalid UTF-8 in a url",
       "[remote \"o\"]\n\turl = https://u\xFF:SECRET@h\xFE"
       "st/p\xC3\n",
       "[remote \"o\"]\n\turl = https://h\xEF\xBF\xBDst/p\xEF\xBF\xBD\n"},
      {"branch remote that is a URL",
       "[branch \"main\"]\n\tremote = https://bob:SECRET@h/r.git?t=SECRET\n"
       "\tpushRemote = ssh://SECRET@h\xFF/r#SECRET\n\tmerge = refs/heads/main\n",
       "[branch \"main\"]\n\tremote = https://h/r.git\n\tpushRemote = ssh://h\xEF\xBF\xBD/r\n"
       "\tmerge = refs/heads/main\n"},
      {"branch remote name kept byte for byte",
       "[branch \"m\"]\n\tremote = or\xFFigin@x\n\tpushremote = \"a?b#c\"\n",
       "[branch \"m\"]\n\tremote = or\xFFigin@x\n\tpushremote = \"a?b#c\"\n"},
      {"invalid UTF-8 elsewhere kept", "[branch \"main\"]\n\tmerge = refs/heads/\xFF\xC3\n",
       "[branch \"main\"]\n\tmerge = refs/heads/\xFF\xC3\n"},
      {"private sections vanish",
       "[url \"https://SECRET@x/\"]\n\tinsteadOf = gh:\n[credential]\n\thelper = store SECRET\n"
       "[http]\n\textraHeader = Authorization: SECRET\n[user]\n\temail = SECRET@x\n"
       "[include]\n\tpath = SECRET\n[includeIf \"gitdir:~/w/\"]\n\tpath = SECRET\n"
       "[core]\n\tbare = false\n",
       "[core]\n\tbare = false\n"},
      {"unlisted keys of listed sections",
       "[core]\n\tsshCommand = ssh -i SECRET\n\thooksPath = SECRET\n\tbare = false\n"
       "[remote \"o\"]\n\tproxy = http://SECRET@p\n\tuploadpack = SECRET\n\tfetch = f\n",
       "[core]\n\tbare = false\n[remote \"o\"]\n\tfetch = f\n"},
      {"section with nothing admitted", "[push]\n\tpushOption = SECRET\n[gc]\n\tauto = 0\n",
       "[gc]\n\tauto = 0\n"},
      {"every single-name section",
       "[push]\n\tdefault = simple\n[pull]\n\tff = only\n[fetch]\n\tprune = true\n"
       "[merge]\n\tconflictstyle = diff3\n[rebase]\n\tautostash = true\n"
       "[rerere]\n\tenabled = 1\n[init]\n\tdefaultbranch = main\n[gc]\n\treflogexpire = never\n"
       "[repack]\n\twritebitmaps = false\n",
       "[push]\n\tdefault = simple\n[pull]\n\tff = only\n[fetch]\n\tprune = true\n"
       "[merge]\n\tconflictstyle = diff3\n[rebase]\n\tautostash = true\n"
       "[rerere]\n\tenabled = 1\n[init]\n\tdefaultbranch = main\n[gc]\n\treflogexpire = never\n"
       "[repack]\n\twritebitmaps = false\n"},
      {"letter case kept", "[Core]\n\tIgnoreCase = True\n", "[Core]\n\tIgnoreCase = True\n"},
      {"core takes no subsection", "[core \"x\"]\n\tbare = true\n", ""},
      {"remote needs a subsection", "[remote]\n\turl = https://SECRET@h/\n", ""},
      {"extensions admit any key",
       "[extensions]\n\tworktreeConfig = true\n\tobjectFormat = sha1\n\tanyThing = 1\n"
       "[extensions \"x\"]\n\tk = SECRET\n",
       "[extensions]\n\tworktreeConfig = true\n\tobjectFormat = sha1\n\tanyThing = 1\n"},
      {"key with nothing after =", "[core]\n\tbare =\n", "[core]\n\tbare = \n"},
      {"key alone stays true", "[core]\n\tbare\n\tfilemode\n", "[core]\n\tbare\n\tfilemode\n"},
      {"same remote twice",
       "[remote \"o\"]\n\turl = a\n[core]\n\tbare = false\n[remote \"o\"]\n"
       "\tfetch = b\n",
       "[remote \"o\"]\n\turl = a\n[core]\n\tbare = false\n[remote \"o\"]\n\tfetch = b\n"},
      {"repeated keys in order", "[remote \"o\"]\n\tfetch = 1\n\tfetch = 2\n\tfetch = 3\n",
       "[remote \"o\"]\n\tfetch = 1\n\tfetch = 2\n\tfetch = 3\n"},
      {"dotted form", "[branch.main]\n\tremote = origin\n",
       "[branch \"main\"]\n\tremote = origin\n"},
      {"dotted form means lower case", "[Branch.Feat-X]\n\tRemote = o\n",
       "[Branch \"feat-x\"]\n\tRemote = o\n"},
      {"quoted where git needs it",
       "[branch \"b\"]\n\tmerge = \"a;b\"\n\tremote = \"a#b\"\n\trebase = \" x \"\n"
       "\tpushremote = \"\\tx\\n\"\n",
       "[branch \"b\"]\n\tmerge = \"a;b\"\n\tremote = \"a#b\"\n\trebase = \" x \"\n"
       "\tpushremote = \"\\tx\\n\"\n"},
      {"escapes written back", "[branch \"b\"]\n\tmerge = a\\nb\\tc\\\"d\\\\e\\bf\n",
       "[branch \"b\"]\n\tmerge = a\\nb\\tc\\\"d\\\\e\bf\n"},
      {"carriage return inside a value", "[branch \"b\"]\n\tmerge = \"x\ry\"\n",
       "[branch \"b\"]\n\tmerge = \"x\ry\"\n"},
      {"crlf input", "[core]\r\n\tbare = false\r\n\tfilemode = true\r\n",
       "[core]\n\tbare = false\n\tfilemode = true\n"},
      {"subsection escapes", "[remote \"a\\\"b\\\\c\"]\n\tfetch = x\n",
       "[remote \"a\\\"b\\\\c\"]\n\tfetch = x\n"},
      {"comments and preamble dropped",
       "top = SECRET\n# SECRET\n[core] ; SECRET\n\tbare = false # SECRET\n",
       "[core]\n\tbare = false\n"},
      {"continuation line", "[core]\n\tautocrlf = in\\\nput\n", "[core]\n\tautocrlf = input\n"},
      {"entry on the header line", "[core] bare = true\n", "[core]\n\tbare = true\n"},
      {"byte-order mark", "\xEF\xBB\xBF[core]\n\tbare = true\n", "[core]\n\tbare = true\n"},
      {"rejected: unclosed header", "[remote \"o\"]\n\tfetch = x\n[core\n", ""},
      {"rejected: unterminated quote", "[core]\n\tbare = false\n\tautocrlf = \"input\n", ""},
      {"rejected: unknown escape", "[core]\n\teol = \\q\n", ""},
      {"rejected after admitted entries",
       "[core]\n\tbare = false\n[remote \"o\"]\n\turl = https://h/\n\tfetch = \"x\n", ""},
      {"rejected: NUL byte", "[core]\n\teol = lf\0SECRET\n"s, ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = sanitize_config(c.in);
    ASSERT_EQ(out, std::string(kSanitizedConfigHeader) + c.out);
    EXPECT_EQ(out.find("SECRET"), std::string::npos);

    testing::write_file(dir / "in", c.in);
    testing::write_file(dir / "out", out);
    if (testing::git_may_fail(dir.path(), {"config", "-f", "in", "--list"}).status != 0) {
      EXPECT_EQ(out, kSanitizedConfigHeader);
    }
    const std::vector<std::string> out_list = git_list(dir.path(), "out");
    if (out_list.empty()) continue;
    const std::vector<std::string> in_list = git_list(dir.path(), "in");
    std::set<std::string> names;
    for (const std::string& item : out_list) names.emplace(name_of(item));
    for (const std::string& name : names) {
      if (is_redacted(name, items_of(in_list, name))) continue;
      SCOPED_TRACE(name);
      EXPECT_EQ(testing::git(dir.path(), {"config", "-f", "out", "-z", "--get-all", name}).out,
                testing::git(dir.path(), {"config", "-f", "in", "-z", "--get-all", name}).out);
      EXPECT_EQ(items_of(out_list, name), items_of(in_list, name));
    }
  }
}

// Checks what must hold for any output: the header first, a file git and we read, and no remote
// url (nor a branch's remote that is one) that keeps userinfo, a query or a fragment.
void expect_safe(const std::string& out) {
  ASSERT_TRUE(out.starts_with(kSanitizedConfigHeader));
  auto parsed = git::parse_config(out);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  for (const auto& section : parsed->sections) {
    for (const auto& entry : section.entries) {
      std::string key = entry.key;
      for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (!entry.value ||
          (key != "url" && key != "pushurl" && key != "remote" && key != "pushremote")) {
        continue;
      }
      const std::string& v = *entry.value;
      const size_t scheme = v.find("://");
      if (scheme == std::string::npos) continue;
      const std::string_view after = std::string_view(v).substr(scheme + 3);
      EXPECT_EQ(after.find_first_of("?#"), std::string_view::npos) << v;
      EXPECT_EQ(after.substr(0, after.find('/')).find('@'), std::string_view::npos) << v;
    }
  }
}

// Hostile configuration files never crash the sanitiser and never carry credentials through.
TEST(SanitizedConfigTest, SurvivesHostileInput) {
  const std::string huge_url = "https://u:" + std::string(8 << 20, 'S') + "@host/" +
                               std::string(8 << 20, 'p') + "?q=" + std::string(1 << 20, 'S');
  const struct {
    std::string_view name;
    std::string in;
    std::string out;  // after the header
  } cases[] = {
      {"huge url", "[remote \"o\"]\n\turl = " + huge_url + "\n",
       "[remote \"o\"]\n\turl = https://host/" + std::string(8 << 20, 'p') + "\n"},
      {"huge comment line", "[core]\n#" + std::string(16 << 20, '#') + "\n\tbare = true\n",
       "[core]\n\tbare = true\n"},
      {"NUL byte in a comment", "[core]\n# \0\n\tbare = true\n"s, ""},
      {"unterminated quote in a url", "[remote \"o\"]\n\turl = \"https://u:SECRET@h/\n", ""},
      {"unterminated subsection", "[remote \"o\n\turl = https://u:SECRET@h/\n", ""},
      {"only an open bracket", "[", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = sanitize_config(c.in);
    EXPECT_TRUE(out == std::string(kSanitizedConfigHeader) + c.out);
    EXPECT_EQ(out.find("SECRET"), std::string::npos);
  }

  // Random damage to a configuration full of credentials: every output must still be safe.
  const std::string seed =
      "[remote \"origin\"]\n\turl = https://alice:pw@github.com/o/r.git?t=1#x\n"
      "\tpushurl = \"ssh://git:pw@host/r\"\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n"
      "[Remote.Up]\n\tURL = http://a@b@h:1/p\\\n?q\n[core]\n\tbare\n\teol = \"lf\" ; c\n"
      "[branch \"main\"]\n\tremote = https://bob:pw@h/r?t=1\n\tpushRemote = origin\n";
  const std::string alphabet = "\"\\\n\r\t ;#[]=@:/?.\0\xFF\xC3x"s;
  std::mt19937 rng(12345);
  for (int i = 0; i < 3000; ++i) {
    std::string in = seed;
    for (int edits = 1 + static_cast<int>(rng() % 4); edits > 0; --edits) {
      const size_t at = rng() % (in.size() + 1);
      switch (rng() % 3) {
        case 0:
          in.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        case 1:
          in.erase(at, rng() % 8);
          break;
        default:
          in.insert(at, in.substr(rng() % in.size(), rng() % 40));
      }
    }
    SCOPED_TRACE(in);
    expect_safe(sanitize_config(in));
  }
}

// Random damage to a configuration file, judged by git itself: a file git refuses gives the
// header alone; a file git reads is read by us too, and every admitted variable that is not
// redacted reads back from the output exactly as git read it from the input.
TEST(SanitizedConfigTest, AgreesWithGitOnDamagedInput) {
  const std::string seed =
      "[core]\n\tbare\n\tfilemode = true ; c\n\teol = \"l f\" # c\n"
      "[remote \"o\\\"x\"]\n\tfetch = +refs/*:refs/*\n\turl = h\\\n t\n"
      "[branch.Main]\n\tmerge = refs/heads/m\\tb\n[Push] default=simple\n"
      "[gc \"\"]\n\tauto = 0\n[extensions]\n\tx-y = \"\\\"\"\n";
  // No NUL: git cuts a value short at one, where we refuse the whole file.
  const std::string alphabet = "\"\\\n\r\t ;#[]=.-bntxKz\f\xFF";
  std::mt19937 rng(2718);
  TempDir dir;
  int git_refused = 0;
  for (int i = 0; i < 250; ++i) {
    std::string in = seed;
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
      const size_t at = rng() % (in.size() + 1);
      switch (rng() % 3) {
        case 0:
          in.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        case 1:
          in.erase(at, 1 + rng() % 3);
          break;
        default:
          in.insert(at, in.substr(rng() % in.size(), rng() % 12));
      }
    }
    SCOPED_TRACE(::testing::PrintToString(in));
    const std::string out = sanitize_config(in);
    testing::write_file(dir / "in", in);
    testing::write_file(dir / "out", out);
    if (testing::git_may_fail(dir.path(), {"config", "-f", "in", "--list"}).status != 0) {
      ++git_refused;
      EXPECT_EQ(out, kSanitizedConfigHeader);
      continue;
    }
    ASSERT_TRUE(git::parse_config(in).has_value());
    const std::vector<std::string> in_list = git_list(dir.path(), "in");
    const std::vector<std::string> out_list = git_list(dir.path(), "out");
    std::set<std::string> names;
    for (const std::string& item : out_list) names.emplace(name_of(item));
    for (const std::string& name : names) {
      if (is_redacted(name, items_of(in_list, name))) continue;
      SCOPED_TRACE(name);
      EXPECT_EQ(items_of(out_list, name), items_of(in_list, name));
    }
  }
  // The damage must have hit both kinds of file.
  EXPECT_GT(git_refused, 0);
  EXPECT_LT(git_refused, 250);
}

}  // namespace
}  // namespace vorlan::storage
