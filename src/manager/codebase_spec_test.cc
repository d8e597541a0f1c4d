/*
 * Pins the ignore texts and checks that they select the intended files. The first test compares
 * each text with recorded sizes and counts, the second tries all 256 byte values, and the third
 * builds small trees on disk. For each tree the scan's discovery and git's own listing run over
 * the same patterns, and both must give the expected list, so a mistake in a text and a difference
 * in pattern matching both show up.
 */
#include "src/manager/codebase_spec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "src/ignore/user_env.h"
#include "src/scan/change_detection.h"
#include "src/scan/ignore_defaults.h"
#include "src/scan/ignore_node.h"
#include "src/scan/scan_context.h"
#include "src/scan/secondary_index.h"
#include "tests/support/testing.h"

namespace vorlan::manager {
namespace {

using testing::TempDir;

// The built-in texts as stored: sizes, line counts with empty and comment lines kept, and which
// kinds honour Git's ignore files.
TEST(CodebaseKindTest, BuiltInTextsAndGitSwitch) {
  // The numbers describe the exact text, so an edit to a pattern or a comment line in it has to be
  // matched here. For the agents directory the five lines are 72, 2, 0, 29 and 9 bytes long; with
  // one line feed each that makes 117 bytes, 5 lines and 1 empty line.
  const struct {
    CodebaseKind kind;
    size_t bytes, lines, empty_lines;
    bool respect_git;
    std::string_view first, last;
  } cases[] = {
      {CodebaseKind::kUnspecified, 0, 0, 0, true, "", ""},
      {CodebaseKind::kKind1, 0, 0, 0, true, "", ""},
      {CodebaseKind::kKind3, 0, 0, 0, true, "", ""},
      {CodebaseKind::kKind5, 0, 0, 0, true, "", ""},
      {CodebaseKind::kEditorDataDir, 350, 19, 4, false, "snapshots/", "*.db-wal"},
      {CodebaseKind::kClaudeConfigDir, 395, 25, 4, false,
       "# Deny all top-level entries; allowlist re-includes specific ones below.",
       "!/plugins/known_marketplaces.json"},
      {CodebaseKind::kCodexConfigDir, 397, 26, 4, false,
       "# Deny all top-level entries; allowlist re-includes specific ones below.",
       "!/plugins/cache/"},
      {CodebaseKind::kAgentsSkillsDir, 117, 5, 1, false,
       "# Deny all top-level entries; allowlist re-includes specific ones below.", "!/skills/"},
      {CodebaseKind::kTeachWorkspace, 212, 4, 0, true,
       "# Teach recordings are transient workflow inputs consumed and removed by the",
       "/teach-sessions/"},
      {CodebaseKind::kHomeDir, 3125, 115, 10, false,
       "# HOME is mostly runtime state, so only reviewed user and agent state is captured.",
       "**/*.pfx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    const std::string_view text = builtin_ignore_text(c.kind);
    EXPECT_EQ(text.size(), c.bytes);
    const IgnoreConfig config = ignore_config_for_kind(c.kind);
    EXPECT_EQ(config.respect_git, c.respect_git);
    // Fatal, because the checks below read the first and last pattern; a failure ends the whole
    // test, not just this case.
    ASSERT_EQ(config.extra_patterns.size(), c.lines);
    EXPECT_EQ(std::count(config.extra_patterns.begin(), config.extra_patterns.end(), ""),
              static_cast<long>(c.empty_lines));
    // Joining the patterns again must give back the text byte for byte, which shows that the split
    // loses no line and that the last line ends in a line feed.
    std::string joined;
    for (const auto& line : config.extra_patterns) joined += line + "\n";
    EXPECT_EQ(joined, text);
    // Kinds without a text have no patterns, and front() or back() on an empty vector is
    // undefined.
    if (c.lines > 0) {
      EXPECT_EQ(config.extra_patterns.front(), c.first);
      EXPECT_EQ(config.extra_patterns.back(), c.last);
    }
  }
}

TEST(CodebaseKindTest, ConvertsOnlyTheValidBytes) {
  const std::set<int> valid = {0, 1, 3, 5, 6, 7, 8, 9, 10, 11};
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const auto kind = codebase_kind_from_byte(static_cast<uint8_t>(b));
    EXPECT_EQ(kind.has_value(), valid.contains(b));
    if (kind) {
      EXPECT_EQ(static_cast<int>(*kind), b);
    }
  }
}

// What a codebase of each special kind takes in, found by the scan's discovery and by git with
// the same patterns (the built-in defaults and the kind's text as exclude files, the tree's
// .gitignore files only where the kind honours them).
TEST(CodebaseKindTest, KindRulesTakeWhatGitTakes) {
  // The kept lists are in byte order, since both results are sorted before the comparison: "."
  // sorts before letters and capitals before small letters, so "Downloads/..." precedes
  // "chrome-profile/...".
  const struct {
    CodebaseKind kind;
    std::vector<std::string> files;
    std::vector<std::string> kept;
  } cases[] = {
      {CodebaseKind::kClaudeConfigDir,
       {"CLAUDE.md", "skills/review/SKILL.md", "cache/blob", "settings.json", "projects/p/1.jsonl",
        "plugins/cache/x/plugin.json", "plugins/marketplaces/m.json",
        "plugins/installed_plugins.json", ".gitignore"},
       {"CLAUDE.md", "plugins/cache/x/plugin.json", "plugins/installed_plugins.json",
        "projects/p/1.jsonl", "skills/review/SKILL.md"}},
      {CodebaseKind::kEditorDataDir,
       {"settings.json", "extensions/extensions.json", "extensions/ext/pkg.json", "state.db",
        "logs/main.log", "snapshots/s", "keep/.gitignore"},
       {"extensions/extensions.json", "keep/.gitignore", "settings.json"}},
      {CodebaseKind::kAgentsSkillsDir,
       {"skills/a/SKILL.md", "other/x", "top.md"},
       {"skills/a/SKILL.md"}},
      {CodebaseKind::kTeachWorkspace,
       {"src/main.cc", "teach-sessions/1/video.mp", "build/out.o", ".gitignore"},
       {".gitignore", "src/main.cc"}},
      {CodebaseKind::kHomeDir,
       {"notes.txt", "Downloads/report.pdf", "Downloads/cache/x",
        "chrome-profile/Default/Bookmarks", "chrome-profile/Default/History",
        "vesk-data/agents/a/state.json", "vesk-data/gateway.json", "vesk-data/agents/a/.env",
        "vesk-data/plugins/cache/p/x.js"},
       {"Downloads/cache/x", "Downloads/report.pdf", "chrome-profile/Default/Bookmarks",
        "vesk-data/agents/a/state.json", "vesk-data/plugins/cache/p/x.js"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    TempDir home, dir;
    // The tree is a subdirectory so that the secondary index and the excludes file, written beside
    // it, do not turn up among the discovered files.
    const std::string root = dir / "tree";
    for (const auto& f : c.files) {
      // A .gitignore that would drop everything it can, to show whether it is honoured.
      testing::write_file(root + "/" + f, f.ends_with(".gitignore") ? "build/\n*.md\n" : "x");
    }
    // In the Claude case CLAUDE.md must survive although the tree's .gitignore lists *.md, which
    // shows that Git's files are disregarded there.
    const IgnoreConfig config = ignore_config_for_kind(c.kind);
    const ignore::UserEnv env{.home = home.path()};
    const scan::ScanContext ctx{.root = root,
                                .ignore = config,
                                .ignore_node = scan::IgnoreNode::create(root, config, env),
                                .env = env};
    auto index = scan::SecondaryIndex::at_or_default(dir / "secondary-index");
    ASSERT_TRUE(index.has_value());
    std::vector<std::string> found;
    for (const auto& d : index->discover(ctx)) found.push_back(d.path.str());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.kept);

    // The defaults come first and the kind's text second, so that on a conflict the kind's pattern
    // is the later one and wins.
    std::string excludes(scan::kDefaultIgnorePatterns);
    excludes += builtin_ignore_text(c.kind);
    testing::write_file(dir / "excludes", excludes);
    // The repository is created only after discovery has run, so its .git directory is not in the
    // tree that the scan walks.
    testing::git(root, {"init", "-q"});
    // Without --exclude-standard, ls-files applies only the exclude sources named on the command
    // line, so personal or global ignore settings do not affect the listing. The tree's .gitignore
    // files count only once the next option is added.
    std::vector<std::string> args = {"ls-files", "--others",
                                     "--exclude-from=" + (dir / "excludes")};
    if (config.respect_git) args.push_back("--exclude-per-directory=.gitignore");
    const auto listed = testing::git(root, args);
    std::vector<std::string> git_kept;
    // Each listed path must end in a line feed: pos moves to just past it, and the loop stops when
    // pos reaches the end of the output.
    for (size_t pos = 0; pos < listed.out.size();) {
      const size_t nl = listed.out.find('\n', pos);
      git_kept.push_back(listed.out.substr(pos, nl - pos));
      pos = nl + 1;
    }
    std::sort(git_kept.begin(), git_kept.end());
    EXPECT_EQ(found, git_kept);
  }
}

}  // namespace
}  // namespace vorlan::manager
