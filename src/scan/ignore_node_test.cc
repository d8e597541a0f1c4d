#include "src/scan/ignore_node.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/ignore/rule_cache.h"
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

// Nodes built pass after pass through one rule cache (files old enough to be kept) read again
// only the rule files that changed, and every change is seen: of the root, of a directory below
// it and of the Git directory's "info/exclude", with the same size as before.
TEST(IgnoreNodeTest, LaterPassesReadOnlyChangedRuleFiles) {
  TempDir home, dir;
  const std::string root = dir / "proj";
  write_file(dir / ".quokkaignore", "from-parent\n");
  write_file(root + "/.gitignore", "root-one\n");
  write_file(root + "/.git/info/exclude", "excl-one\n");
  write_file(root + "/sub/.gitignore", "sub-one\n");
  auto cache = std::make_shared<ignore::RuleCache>(ignore::RuleCache::Limits{}, [] {
    struct timespec t;
    ::clock_gettime(CLOCK_REALTIME, &t);
    return (int64_t{t.tv_sec} + 3600) * 1'000'000'000;
  });
  auto pass = [&](std::initializer_list<Verdict> in_root, std::initializer_list<Verdict> in_sub) {
    const IgnoreNode node = IgnoreNode::create(root, {}, {.home = home.path()}, cache);
    expect_verdicts(node, root, in_root);
    expect_verdicts(node.child(root + "/sub"), root, in_sub);
  };
  pass({{"root-one", false, true}, {"excl-one", false, true}, {"from-parent", false, true}},
       {{"sub/sub-one", false, true}, {"sub/root-one", false, true}});
  const uint64_t first = cache->reads();
  EXPECT_GE(first, 4u);  // and whatever rule files the ancestors of the scratch folder hold
  pass({{"root-one", false, true}}, {{"sub/sub-one", false, true}});
  EXPECT_EQ(cache->reads(), first);

  auto rewrite = [](const std::string& path, const std::string& text, time_t mtime) {
    write_file(path, text);
    const struct timespec times[2] = {{.tv_sec = mtime, .tv_nsec = 0},
                                      {.tv_sec = mtime, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  rewrite(root + "/sub/.gitignore", "sub-two\n", 1'000'000'000);
  rewrite(root + "/.git/info/exclude", "excl-two\n", 1'000'000'000);
  pass({{"excl-one", false, false}, {"excl-two", false, true}, {"root-one", false, true}},
       {{"sub/sub-one", false, false}, {"sub/sub-two", false, true}});
  EXPECT_EQ(cache->reads(), first + 2);
}

// The files a walk of the scan's root finds, relative to the root, sorted.
std::vector<std::string> walk(const ScanContext& context) {
  std::mutex mu;
  std::vector<std::string> found;
  ignore::FnVisitorBuilder builder([&]() -> ignore::FnVisitorBuilder::VisitFn {
    return [&](ignore::WalkResult r) {
      if (r && r->is_file()) {
        std::lock_guard lock(mu);
        found.push_back(r->path().substr(context.root.size() + 1));
      }
      return ignore::WalkState::kContinue;
    };
  });
  new_ignore_parallel_walker(context, 2)
      .visit_with_abort(std::make_shared<std::atomic<bool>>(false), builder);
  std::sort(found.begin(), found.end());
  return found;
}

// A walk set up from the scan's context compiles its rule files through the node's rule cache:
// a second walk reads none, an edited one is read and applies. A node made for other settings
// lends nothing: the walk follows the context's own.
TEST(IgnoreNodeTest, WalksOfAScanReuseItsNodesRules) {
  TempDir home, dir;
  const std::string root = dir / "proj";
  write_file(root + "/.gitignore", "*.log\n");
  write_file(root + "/sub/.gitignore", "skip\n");
  for (const char* f : {"a.c", "b.log", "c.txt", "d.zip", "sub/skip", "sub/keep"}) {
    write_file(root + "/" + f, "x");
  }
  auto cache = std::make_shared<ignore::RuleCache>(ignore::RuleCache::Limits{}, [] {
    struct timespec t;
    ::clock_gettime(CLOCK_REALTIME, &t);
    return (int64_t{t.tv_sec} + 3600) * 1'000'000'000;
  });
  const ignore::UserEnv env{.home = home.path()};
  const IgnoreConfig config{.extra_patterns = {"*.txt"}};
  const ScanContext context{.root = root,
                            .ignore = config,
                            .ignore_node = IgnoreNode::create(root, config, env, cache),
                            .env = env};
  const std::vector<std::string> first = {".gitignore", "a.c", "sub/.gitignore", "sub/keep"};
  EXPECT_EQ(walk(context), first);
  const uint64_t reads = cache->reads();
  EXPECT_EQ(walk(context), first);
  EXPECT_EQ(cache->reads(), reads);

  write_file(root + "/sub/.gitignore", "keep\n*.none\n");
  EXPECT_EQ(walk(context),
            (std::vector<std::string>{".gitignore", "a.c", "sub/.gitignore", "sub/skip"}));
  EXPECT_EQ(cache->reads(), reads + 1);

  ScanContext other = context;
  other.ignore = IgnoreConfig{};
  EXPECT_EQ(walk(other),
            (std::vector<std::string>{".gitignore", "a.c", "c.txt", "sub/.gitignore", "sub/skip"}));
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
