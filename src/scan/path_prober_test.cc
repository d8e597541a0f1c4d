#include "src/scan/path_prober.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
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

  // A directory name too long for the system: nothing below it can be examined.
  const std::string too_long(300, 'n');
  const struct {
    std::string path;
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
      {"closed/inner/f.zip", Kind::kIgnored},  // the rules decide before the disk
      {too_long + "/x.c", Kind::kUnreadable},
      {too_long + "/x.zip", Kind::kIgnored},
      {too_long + "/node_modules/y.c", Kind::kIgnored},
      {too_long + "/deeper/x.c", Kind::kUnreadable},
  };
  const ScanContext ctx = context_for(root, home.path());
  PathProber prober(ctx);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.size() > 100 ? "(too long)" + c.path.substr(300) : c.path);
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

// Trees for the agreement of prober and walk: rule files at several levels and in the root's
// parent, the global excludes file and "info/exclude", anchored, "**", class and negated lines
// (also re-including what the defaults exclude, ".git" among it), names that the defaults catch,
// links and nesting.
const char* const kTreeNames[] = {"a",     "b",        "c",     "d1",     "a.c",
                                  "b.log", "keep.log", "x.zip", ".env",   "lib.so",
                                  "build", "out",      "src",   "gen",    "node_modules",
                                  "#h",    "doc.md",   "e.bak", ".cache", ".DS_Store",
                                  "Doc",   "x.txt",    "t.tmp", "sp ace", "pkg.egg-info",
                                  "!bang", "-",        "n-1",   "e.o",    "m.c",
                                  "mods",  "d2"};
const char* const kTreeRules[] = {
    "*.log",     "!keep.log", "build/",     "/out",           "src/*.c",  "!*.zip",      "gen",
    "**/doc.md", "!.env",     "a/b",        "**/c",           "b/**",     "x*",          "/*/c",
    "a/**/c",    "d?",        "[ab]",       "!build/",        "*/b/",     "c/",          "!d1/",
    "!a",        "#comment",  "",           "\\#h",           "*.txt ",   "!.git/",      "!*.so",
    "Doc/",      "!.cache/",  "!.DS_Store", "!node_modules/", "sp ace",   "*.egg-info/", "!gen/",
    "\\!bang",   "[!a-c]",    "**/**/c",    "[a\\-c]",        "!*[\\-]*", "d[0-9]/",     "m.?",
    "*.o",       "!*.o",      "b/c",        "**/d1/e.o",      "mods/",    "a/**/**/c",
};
const char* const kOuterRules[] = {"proj/a/", "proj/b/c",    "proj/build", "/proj/gen/",
                                   "*.tmp",   "!proj/x.txt", "proj/**/d1"};

void fill_tree(std::mt19937& rng, const std::string& root, const std::string& rel_dir, int depth,
               std::vector<std::string>& files) {
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  auto rules = [&](const auto& pool, size_t max_lines) {
    std::string out;
    for (size_t i = 0, n = 1 + pick(max_lines); i < n; ++i)
      out += std::string(pool[pick(std::size(pool))]) + "\n";
    return out;
  };
  std::set<std::string> used;
  for (size_t i = 0, n = 3 + pick(4); i < n; ++i) {
    const std::string name = kTreeNames[pick(std::size(kTreeNames))];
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
    const std::string path = rel_dir.empty() ? rule_file : rel_dir + "/" + rule_file;
    write_file(root + "/" + path, rules(kTreeRules, 4));
    files.push_back(path);
  }
  if (pick(4) == 0) {
    const std::string link = rel_dir.empty() ? "ln" : rel_dir + "/ln";
    ASSERT_EQ(::symlink(".", (root + "/" + link).c_str()), 0);
    files.push_back(link);
  }
  if (depth == 0) {
    const std::string outer = root.substr(0, root.rfind('/'));
    write_file(outer + "/.gitignore", rules(kOuterRules, 3));
    write_file(outer + "/.quokkaignore", rules(kOuterRules, 2));
    if (pick(2) == 0) write_file(root + "/.git/info/exclude", rules(kTreeRules, 3));
  }
}

// A file that the walk does not visit must probe as ignored, and one it visits must not;
// otherwise a file would flip between added and removed on alternate scans.
TEST(PathProberTest, AgreesWithTheEngineWalk) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    TempDir home, dir;
    const std::string root = dir / "proj";
    testing::make_dirs(root);
    write_file(home / ".config/git/ignore", seed % 2 ? "*.tmp\n!x.log\nc/\n" : "out\n");
    // Git directories, which the defaults exclude unless a rule file re-includes them.
    std::vector<std::string> files = {".git/HEAD", "fixed/.git/config", "fixed/.cache/x"};
    for (const std::string& f : files) write_file(root + "/" + f, "");
    std::mt19937 rng(seed);
    fill_tree(rng, root, "", 0, files);
    const IgnoreConfig config{.extra_patterns = {"*.md", "!keep.log", "[unclosed", "!*.tar"},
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
    files.erase(std::unique(files.begin(), files.end()), files.end());
    size_t ignored_count = 0;
    for (const std::string& f : files) {
      SCOPED_TRACE(f);
      const bool ignored = prober.probe(rel(f)).kind == Kind::kIgnored;
      ignored_count += ignored;
      EXPECT_EQ(ignored, visited.count(f) == 0);
    }
    EXPECT_GT(ignored_count, 0u);
    EXPECT_LT(ignored_count, files.size());
  }
}

// The prober keeps the directories of its stack open from one path to the next. One removed or
// replaced in between is seen as it is now: a link that took its place is never followed, and a
// directory made again at its path is read, not the removed one.
TEST(PathProberTest, DirectoriesChangedBetweenProbes) {
  namespace fs = std::filesystem;
  const auto link_out = [](const std::string& root, const std::string& outside) {
    fs::remove_all(root + "/d");
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/d").c_str()), 0);
  };
  const struct {
    const char* name;
    const char* before;  // a file, probed first
    std::function<void(const std::string& root, const std::string& outside)> change;
    const char* after;
    Kind kind;
  } cases[] = {
      {"parent now a link", "d/f", link_out, "d/f", Kind::kMissing},
      {"ancestor now a link, same parent", "d/sub/f", link_out, "d/sub/f", Kind::kMissing},
      {"ancestor now a link, other parent", "d/sub/f", link_out, "d/x/f", Kind::kMissing},
      {"ancestor now a link, its own file", "d/sub/f", link_out, "d/f", Kind::kMissing},
      {"parent now a file", "d/f",
       [](const std::string& root, const std::string&) {
         fs::remove_all(root + "/d");
         write_file(root + "/d", "d");
       },
       "d/f", Kind::kMissing},
      {"parent made again", "d/f",
       [](const std::string& root, const std::string&) {
         fs::remove_all(root + "/d");
         write_file(root + "/d/g", "g");
       },
       "d/g", Kind::kFile},
      {"ancestor made again", "d/sub/f",
       [](const std::string& root, const std::string&) {
         fs::remove_all(root + "/d");
         write_file(root + "/d/x/g", "g");
       },
       "d/x/g", Kind::kFile},
      {"parent moved away, another made", "d/f",
       [](const std::string& root, const std::string&) {
         fs::rename(root + "/d", root + "/d.old");
         write_file(root + "/d/g", "g");
       },
       "d/g", Kind::kFile},
      {"root made again", "top",
       [](const std::string& root, const std::string&) {
         fs::rename(root, root + ".old");
         write_file(root + "/new", "n");
       },
       "new", Kind::kFile},
      {"file removed", "d/sub/f",
       [](const std::string& root, const std::string&) { fs::remove(root + "/d/sub/f"); },
       "d/sub/f", Kind::kMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home, dir, outside;
    const std::string root = dir / "proj";
    for (const char* f : {"top", "d/f", "d/sub/f"}) write_file(root + "/" + f, "f");
    for (const char* f : {"f", "g", "sub/f", "x/f"}) write_file(outside / f, "o");
    const ScanContext ctx = context_for(root, home.path());
    PathProber prober(ctx);
    ASSERT_EQ(prober.probe(rel(c.before)).kind, Kind::kFile);
    c.change(root, outside.path());
    EXPECT_STREQ(kind_name(prober.probe(rel(c.after)).kind), kind_name(c.kind));
  }
}

std::set<int> open_descriptors() {
  std::set<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return fds;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
  }
  fds.erase(::dirfd(d));
  ::closedir(d);
  return fds;
}

// The stack holds a descriptor per directory from the root to the parent of the last path, and
// closes those it leaves.
TEST(PathProberTest, HoldsDescriptorsOfTheCurrentDirectoriesOnly) {
  TempDir home, dir;
  const std::string root = dir.path();
  write_file(root + "/a/b/c/d/f", "f");
  write_file(root + "/a/g", "g");
  write_file(root + "/top", "t");
  const ScanContext ctx = context_for(root, home.path());
  const size_t before = open_descriptors().size();
  {
    PathProber prober(ctx);
    const struct {
      const char* path;
      size_t held;  // the root and the directories down to the path's parent
    } steps[] = {{"a/b/c/d/f", 5}, {"a/g", 2}, {"a/b/c/d/f", 5}, {"top", 1}, {"gone/x/y", 1}};
    for (const auto& s : steps) {
      SCOPED_TRACE(s.path);
      prober.probe(rel(s.path));
      EXPECT_EQ(open_descriptors().size(), before + s.held);
    }
  }
  EXPECT_EQ(open_descriptors().size(), before);
}

// Out of descriptors, directories are examined by their paths from the last one open: the
// outcomes stay those of a prober with descriptors to spare, links still not followed.
TEST(PathProberTest, OutOfDescriptorsGivesTheSameOutcomes) {
  TempDir home, dir, outside;
  const std::string root = dir.path();
  write_file(root + "/a/b/c/f", "f");
  write_file(root + "/a/b/file", "x");
  write_file(outside / "f", "o");
  ASSERT_EQ(::symlink(outside.path().c_str(), (root + "/a/b/link").c_str()), 0);
  const ScanContext ctx = context_for(root, home.path());
  const struct {
    const char* path;
    Kind kind;
  } cases[] = {
      {"a/b/c/f", Kind::kFile},       {"a/b/c/gone", Kind::kMissing},
      {"a/b/link/f", Kind::kMissing}, {"a/b/file/x", Kind::kMissing},
      {"a/b/link", Kind::kFile},      {"a/b/c", Kind::kDirectory},
      {"a/b/gone/f", Kind::kMissing},
  };
  std::vector<PathProbe> expected;
  {
    PathProber spare(ctx);
    for (const auto& c : cases) expected.push_back(spare.probe(rel(c.path)));
  }

  // Room for the root's descriptor and one more.
  const std::set<int> used = open_descriptors();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 0;
  for (int free = 0; free < 2; ++low.rlim_cur)
    free += used.count(static_cast<int>(low.rlim_cur)) == 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<PathProbe> got;
  {
    PathProber prober(ctx);
    for (const auto& c : cases) got.push_back(prober.probe(rel(c.path)));
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_STREQ(kind_name(got[i].kind), kind_name(cases[i].kind));
    EXPECT_STREQ(kind_name(expected[i].kind), kind_name(cases[i].kind));
    EXPECT_EQ(got[i].observation.stat, expected[i].observation.stat);
  }
}

}  // namespace
}  // namespace vorlan::scan
