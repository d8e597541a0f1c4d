#include "src/scan/ignore_node.h"

#include <gtest/gtest.h>

#include "src/scan/walk_setup.h"
#include "tests/support/testing.h"

namespace vorlan::scan {
namespace {

using testing::TempDir;
using testing::write_file;

struct Verdict {
  const char* path;  // relative to the root
  bool is_dir;
  bool ignored;
};

void expect_verdicts(const IgnoreNode& node, const std::string& root,
                     std::initializer_list<Verdict> verdicts) {
  for (const auto& v : verdicts) {
    SCOPED_TRACE(std::string(v.path) + (v.is_dir ? "/" : ""));
    EXPECT_EQ(node.is_ignored(root + "/" + v.path, v.is_dir), v.ignored);
  }
}

// The built-in defaults exactly as written: directory-only lines spare files of the same name,
// matching is case-sensitive, ".env*" and ".git/" apply at any depth.
TEST(IgnoreNodeTest, DefaultsApplyAsWritten) {
  TempDir home, dir;
  const std::string root = dir / "proj";
  testing::make_dirs(root);
  const IgnoreNode node = IgnoreNode::create(root, {}, {.home = home.path()});
  EXPECT_FALSE(node.rules_error().has_value());
  expect_verdicts(node, root,
                  {
                      {".DS_Store", false, false},    {".DS_Store", true, true},
                      {".eslintcache", false, false}, {".eslintcache", true, true},
                      {".pnp.js", false, false},      {".pnp.js", true, true},
                      {"pkg.egg-info", true, false},  {".egg-info", true, true},
                      {"a.tar.Z", false, true},       {"a.tar.z", false, false},
                      {".env", false, true},          {".env.local", false, true},
                      {"config/.envrc", false, true}, {"deep/er/.git", true, true},
                      {"x/node_modules", true, true}, {"song.MP3", false, false},
                      {"lib.so", false, true},        {".quokka/keys", false, true},
                      {"src/main.c", false, false},
                  });
}

// Extra patterns come after the defaults (so "!" re-includes), a malformed one is skipped alone,
// and `respect_git` switches Git's rule files but never ".quokkaignore".
TEST(IgnoreNodeTest, ExtraPatternsAndRuleFiles) {
  const struct {
    const char* name;
    IgnoreConfig config;
    std::initializer_list<Verdict> verdicts;
  } cases[] = {
      {"extra patterns",
       {.extra_patterns = {"!*.zip", "[unclosed", "*.log"}},
       {{"a.zip", false, false}, {"b.log", false, true}, {"c.tar", false, true}}},
      {"respecting git",
       {},
       {{"from-gitignore", false, true},
        {"from-quokkaignore", false, true},
        {"from-parent", false, true},
        {"from-exclude", false, true},
        {"from-global", false, true},
        {"kept.bak", false, false}}},
      {"not respecting git",
       {.extra_patterns = {}, .respect_git = false},
       {{"from-gitignore", false, false},
        {"from-quokkaignore", false, true},
        {"from-parent", false, true},
        {"from-exclude", false, false},
        {"from-global", false, false},
        {"kept.bak", false, false}}},
  };
  TempDir home, dir;
  const std::string root = dir / "proj";
  write_file(home / ".config/git/ignore", "from-global\n");
  write_file(dir / ".quokkaignore", "from-parent\n");
  write_file(root + "/.gitignore", "from-gitignore\n");
  write_file(root + "/.quokkaignore", "from-quokkaignore\n!kept.bak\n");
  write_file(root + "/.git/info/exclude", "from-exclude\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IgnoreNode node = IgnoreNode::create(root, c.config, {.home = home.path()});
    expect_verdicts(node, root, c.verdicts);
  }
}

TEST(IgnoreNodeTest, RootsThatDoNotExistOrAreRelative) {
  TempDir home, dir;
  write_file(home / ".config/git/ignore", "from-global\n");
  const IgnoreNode missing =
      IgnoreNode::create(dir / "nowhere", {.extra_patterns = {"*.log"}}, {.home = home.path()});
  expect_verdicts(missing, dir / "nowhere",
                  {{"a.zip", false, true},
                   {"b.log", false, true},
                   {"from-global", false, true},
                   {"c.txt", false, false}});

  auto combined = build_default_gitignore("./proj", {});
  ASSERT_TRUE(combined.has_value());
  EXPECT_EQ(combined->root(), "proj");
}

// A combined rule set that does not compile must never leave a walk without rules: the defaults
// alone apply and the error is kept.
TEST(IgnoreNodeTest, FallsBackToTheDefaultsWhenTheRulesDoNotCompile) {
  std::optional<ignore::IgnoreError> error;
  const ignore::Gitignore rules =
      combined_or_defaults("/r", Err(ignore::IgnoreError::glob(std::nullopt, "too large")), error);
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(rules.matched("/r/.env", false).is_ignore());
  EXPECT_TRUE(rules.matched("/r/a.zip", false).is_ignore());
  EXPECT_FALSE(rules.matched("/r/a.c", false).is_ignore());

  std::optional<ignore::IgnoreError> none;
  auto combined = build_default_gitignore("/r", {.extra_patterns = {"*.c"}});
  ASSERT_TRUE(combined.has_value());
  const ignore::Gitignore kept = combined_or_defaults("/r", std::move(combined), none);
  EXPECT_FALSE(none.has_value());
  EXPECT_TRUE(kept.matched("/r/a.c", false).is_ignore());
}

}  // namespace
}  // namespace vorlan::scan
