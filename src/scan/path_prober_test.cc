#include "src/scan/path_prober.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/scan/walk_setup.h"
#include "tests/support/ls_files.h"
#include "tests/support/testing.h"

namespace vorlan::scan {
namespace {

using Kind = PathProbe::Kind;
using testing::TempDir;
using testing::write_file;

ScanContext context_for(const std::string& root, const std::string& home,
                        IgnoreConfig config = {}) {
  const ignore::UserEnv env{.home = home};
  return ScanContext{.root = root,
                     .ignore = config,
                     .ignore_node = IgnoreNode::create(root, config, env),
                     .env = env};
}

RelPathBuf rel(std::string_view p) { return *RelPathBuf::try_from_bstr(p); }

const char* kind_name(Kind k) {
  static const char* const kNames[] = {"File",    "Directory",  "Ignored",
                                       "Missing", "Unreadable", "Special"};
  return kNames[static_cast<int>(k)];
}

// One prober, paths in the order given: the outcomes must not depend on what the stack holds
// from the paths before.
TEST(PathProberTest, ClassifiesPaths) {
  TempDir home, dir, outside;
  const std::string root = dir.path();
  write_file(root + "/README.md", "r");
  write_file(root + "/a.bak", "b");
  write_file(root + "/src/main.c", "m");
  write_file(root + "/src/.quokkaignore", "gen.c\n");
  write_file(root + "/src/gen.c", "g");
  write_file(root + "/srcx/gen.c", "g");
  write_file(root + "/build/out.o", "o");
  write_file(root + "/.gitignore", "build/\n");
  write_file(root + "/plain", "p");
  write_file(outside / "secret/x", "s");
  ASSERT_EQ(::symlink("README.md", (root + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (root + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "secret").c_str(), (root + "/dirlink").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0644), 0);
  testing::make_dirs(root + "/closed/inner");
  write_file(root + "/closed/inner/f", "f");
  ASSERT_EQ(::chmod((root + "/closed").c_str(), 0), 0);

  const struct {
    const char* path;
    Kind kind;
  } cases[] = {
      {"README.md", Kind::kFile},
      {"node_modules/x/y.js", Kind::kIgnored},  // never on disk: ignored before any status call
      {"a.bak", Kind::kIgnored},
      {"src/main.c", Kind::kFile},
      {"src/gen.c", Kind::kIgnored},  // the rule file of "src"
      {"srcx/gen.c", Kind::kFile},    // "src" is not an ancestor of "srcx"
      {"src/gen.c", Kind::kIgnored},
      {"link", Kind::kFile},
      {"dangling", Kind::kFile},
      {"dirlink", Kind::kFile},       // the link itself
      {"dirlink/x", Kind::kMissing},  // never followed, though its target has "x"
      {"plain/x", Kind::kMissing},    // the parent is a file now
      {"gone/deeper/x", Kind::kMissing},
      {"pipe", Kind::kSpecial},
      {"src", Kind::kDirectory},
      {"build", Kind::kDirectory},  // matched as a non-directory, so "build/" does not apply
      {"build/out.o", Kind::kIgnored},
      {"closed/inner/f", ::geteuid() == 0 ? Kind::kFile : Kind::kUnreadable},
  };
  const ScanContext ctx = context_for(root, home.path());
  PathProber prober(ctx);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_STREQ(kind_name(prober.probe(rel(c.path)).kind), kind_name(c.kind));
  }
  ::chmod((root + "/closed").c_str(), 0755);
}

TEST(PathProberTest, IgnoredDirectoryStopsTheDescent) {
  TempDir home, dir;
  const std::string root = dir.path();
  write_file(root + "/.quokkaignore", "a/\n");
  write_file(root + "/a/b/c.txt", "c");
  // A rule file below an ignored directory is never read: its whitelist cannot re-include.
  write_file(root + "/a/b/.quokkaignore", "!c.txt\n");
  const ScanContext ctx = context_for(root, home.path());
  PathProber prober(ctx);
  for (const char* p : {"a/b/c.txt", "a/b/e.txt", "a/x"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(prober.probe(rel(p)).kind, Kind::kIgnored);
  }
}

// The stat data of a probe is what git records for the same file.
TEST(PathProberTest, StatDataEqualsGits) {
  TempDir home, dir;
  const std::string root = dir.path();
  testing::git(root, {"init", "-q"});
  write_file(root + "/small", "s\n");
  write_file(root + "/dir/larger", std::string(10000, 'x'));
  ASSERT_EQ(::symlink("small", (root + "/link").c_str()), 0);
  testing::git(root, {"add", "-A"});
  testing::git(root, {"update-index", "--refresh"});
  const ScanContext ctx = context_for(root, home.path());
  PathProber prober(ctx);
  const auto listed = testing::git_ls_files(root);
  ASSERT_EQ(listed.size(), 3u);
  for (const auto& e : listed) {
    SCOPED_TRACE(e.path);
    const PathProbe probe = prober.probe(rel(e.path));
    ASSERT_EQ(probe.kind, Kind::kFile);
    const StatData& s = probe.observation.stat;
    EXPECT_EQ(s, (StatData{.mtime_secs = e.mtime_secs,
                           .mtime_nsecs = e.mtime_nsecs,
                           .ctime_secs = e.ctime_secs,
                           .ctime_nsecs = e.ctime_nsecs,
                           .dev = e.dev,
                           .ino = e.ino,
                           .uid = e.uid,
                           .gid = e.gid,
                           .size = e.size}));
  }
}

// Trees for the agreement of prober and walk: rule files at several levels, names that the
// defaults catch, links and nesting.
void fill_tree(std::mt19937& rng, const std::string& root, const std::string& rel_dir, int depth,
               std::vector<std::string>& files) {
  static const char* const kNames[] = {"a.c",    "b.log",     "keep.log", "x.zip", ".env",
                                       "lib.so", "build",     "out",      "src",   "node_modules",
                                       "doc.md", ".DS_Store", ".cache",   "gen"};
  static const char* const kRules[] = {"*.log",   "!keep.log",     "build/", "/out",
                                       "src/*.c", "!*.zip",        "gen",    "**/doc.md",
                                       "!.env",   "!node_modules/"};
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::set<std::string> used;
  for (size_t i = 0, n = 3 + pick(4); i < n; ++i) {
    const std::string name = kNames[pick(std::size(kNames))];
    if (!used.insert(name).second) continue;
    const std::string child = rel_dir.empty() ? name : rel_dir + "/" + name;
    if (depth < 3 && pick(2) == 0) {
      testing::make_dirs(root + "/" + child);
      fill_tree(rng, root, child, depth + 1, files);
    } else {
      write_file(root + "/" + child, "");
      files.push_back(child);
    }
  }
  for (const char* rule_file : {".gitignore", ".quokkaignore"}) {
    if (pick(3) != 0) continue;
    std::string rules;
    for (size_t i = 0, n = 1 + pick(3); i < n; ++i)
      rules += std::string(kRules[pick(std::size(kRules))]) + "\n";
    const std::string path = rel_dir.empty() ? rule_file : rel_dir + "/" + rule_file;
    write_file(root + "/" + path, rules);
    files.push_back(path);
  }
  if (pick(4) == 0) {
    const std::string link = rel_dir.empty() ? "ln" : rel_dir + "/ln";
    ASSERT_EQ(::symlink(".", (root + "/" + link).c_str()), 0);
    files.push_back(link);
  }
}

// A file that the walk does not visit must probe as ignored, and one it visits must not;
// otherwise a file would flip between added and removed on alternate scans.
TEST(PathProberTest, AgreesWithTheEngineWalk) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    TempDir home, dir;
    const std::string root = dir / "proj";
    testing::make_dirs(root);
    write_file(dir / ".quokkaignore", "proj/gen\n");
    std::mt19937 rng(seed);
    std::vector<std::string> files;
    fill_tree(rng, root, "", 0, files);
    const IgnoreConfig config{.extra_patterns = {"*.md", "!keep.log"},
                              .respect_git = seed % 3 != 0};
    const ScanContext ctx = context_for(root, home.path(), config);

    std::mutex mu;
    std::set<std::string> visited;
    ignore::FnVisitorBuilder builder([&] {
      return [&](ignore::WalkResult r) {
        if (r && !r->is_dir()) {
          std::lock_guard lock(mu);
          visited.insert(r->path().substr(root.size() + 1));
        }
        return ignore::WalkState::kContinue;
      };
    });
    new_ignore_parallel_walker(root, config, 3, ctx.env)
        .visit_with_abort(std::make_shared<std::atomic<bool>>(false), builder);

    PathProber prober(ctx);
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) {
      SCOPED_TRACE(f);
      const bool ignored = prober.probe(rel(f)).kind == Kind::kIgnored;
      EXPECT_EQ(ignored, visited.count(f) == 0);
    }
  }
}

}  // namespace
}  // namespace vorlan::scan
