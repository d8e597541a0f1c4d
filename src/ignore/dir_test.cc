#include "src/ignore/dir.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "src/base/thread.h"
#include "tests/support/testing.h"

namespace vorlan::ignore {
namespace {

using testing::TempDir;
using testing::write_file;

std::string canonical(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// The verdict for `rel` below `root`, asked the way the walker asks: on the matcher of the
// path's parent directory, after every directory above it was added as a child.
char verdict(const IgnoreBuilder& b, const std::string& root, const std::string& rel, bool is_dir) {
  Ignore m = b.build().add_parents(root).first.add_child(root).first;
  std::string path = root;
  size_t start = 0;
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', start)) {
    path += "/" + rel.substr(start, slash - start);
    m = m.add_child(path).first;
    start = slash + 1;
  }
  Match r = m.matched(path + "/" + rel.substr(start), is_dir);
  return r.is_none() ? '-' : r.is_ignore() ? 'i' : 'w';
}

IgnoreBuilder git_builder(const std::string& home) {
  IgnoreBuilder b;
  b.custom_ignore_filenames = {".quokkaignore"};
  b.env = UserEnv{.home = home};
  return b;
}

Gitignore lines(const std::vector<std::string>& ls) {
  GitignoreBuilder gb("");
  for (const auto& l : ls) EXPECT_TRUE(gb.add_line(std::nullopt, l).has_value());
  return *gb.build();
}

TEST(IgnoreTest, PrecedenceBetweenDirectoriesAndKinds) {
  TempDir home, t;
  std::string w = canonical(t.path());
  write_file(w + "/.gitignore", "*.log\nnode_modules/\n!target/\n");
  write_file(w + "/sub/.gitignore", "!keep.log\n!node_modules/\n");
  write_file(w + "/q/.quokkaignore", "!a.txt\n");
  write_file(w + "/q/.gitignore", "a.txt\nb.txt\n");
  write_file(w + "/.git/info/exclude", "/secret\nb.txt\n");
  // A linked worktree: its ".git" is a file, so it contributes no exclude rules.
  write_file(w + "/gitdir/info/exclude", "x\n");
  write_file(w + "/wt/.git", "gitdir: " + w + "/gitdir\n");
  IgnoreBuilder b = git_builder(home.path());
  b.explicit_ignores = {lines({"vendor/", "!keep.me", "target/"}), lines({"*.me", "dist/"})};
  const struct {
    std::string rel;
    bool is_dir;
    char want;
  } cases[] = {
      {"sub/keep.log", false, 'w'},  // the nearest directory decides
      {"sub/other.log", false, 'i'},
      {"keep.log", false, 'i'},
      {"q/a.txt", false, 'w'},  // custom rule files beat .gitignore
      {"q/b.txt", false, 'i'},
      {"secret", false, 'i'},  // info/exclude, anchored at its directory
      {"sub/secret", false, '-'},
      {"sub/node_modules", true, 'w'},  // a .gitignore whitelist beats the root's line
      {"node_modules", true, 'i'},
      {"vendor", true, 'i'},  // explicit rule sets, the last one first
      {"x.me", false, 'i'},
      {"keep.me", false, 'i'},
      {"dist", true, 'i'},
      {"target", true, 'w'},  // a .gitignore whitelist beats an explicit rule set
      {"sub/target", true, 'w'},
      {"plain.c", false, '-'},
      {"wt/x", false, '-'},
      {".env", false, '-'},  // hidden off: names with a dot are not special
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(verdict(b, w, c.rel, c.is_dir), c.want);
  }

  IgnoreBuilder no_git = b;
  no_git.options.git_ignore = false;
  EXPECT_EQ(verdict(no_git, w, "sub/node_modules", true), '-');
  EXPECT_EQ(verdict(no_git, w, "target", true), 'i');
  EXPECT_EQ(verdict(no_git, w, "q/b.txt", false), 'i');  // still from info/exclude

  IgnoreBuilder hidden = b;
  hidden.options.hidden = true;
  EXPECT_EQ(verdict(hidden, w, ".env", false), 'i');
  EXPECT_EQ(verdict(hidden, w, "sub/.gitignore", false), 'i');
  write_file(w + "/.quokkaignore", "!.env\n");
  EXPECT_EQ(verdict(hidden, w, ".env", false), 'w');
}

// Rule files above the walk's root see each path relative to their own directory, as git does.
TEST(IgnoreTest, AncestorRulesMatchRelativeToTheirDirectory) {
  TempDir home, t;
  std::string w = canonical(t.path());
  write_file(w + "/.gitignore", "proj/src/gen/\nproj/build/\n*.tmp\n/top.txt\n");
  write_file(w + "/.git/info/exclude", "proj/secret.key\n");
  write_file(w + "/proj/.gitignore", "");
  testing::make_dirs(w + "/proj/src");
  IgnoreBuilder b = git_builder(home.path());
  const struct {
    std::string rel;
    bool is_dir;
    char want;
  } cases[] = {
      {"src/gen", true, 'i'},         {"gen", true, '-'},        {"build", true, 'i'},
      {"src/build", true, '-'},       {"a/b/x.tmp", false, 'i'}, {"secret.key", false, 'i'},
      {"src/secret.key", false, '-'}, {"top.txt", false, '-'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(verdict(b, w + "/proj", c.rel, c.is_dir), c.want);
  }
  IgnoreBuilder no_parents = b;
  no_parents.options.parents = false;
  EXPECT_EQ(verdict(no_parents, w + "/proj", "a/x.tmp", false), '-');

  // A relative root is canonicalised for the ancestors; paths keep the caller's form.
  ASSERT_EQ(::chdir(w.c_str()), 0);
  EXPECT_EQ(verdict(b, "proj", "src/gen", true), 'i');
  EXPECT_EQ(verdict(b, "./proj", "src/build", true), '-');
  EXPECT_EQ(verdict(b, "./proj", "src/gen", true), 'i');
  EXPECT_EQ(verdict(b, "./proj", "build", true), 'i');
  ASSERT_EQ(::chdir("/"), 0);
}

TEST(IgnoreTest, GlobalExcludesFile) {
  TempDir t;
  std::string home = canonical(t.path()) + "/home";
  std::string w = canonical(t.path()) + "/w";
  testing::make_dirs(w);
  const struct {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // relative to home
    std::optional<std::string> xdg;
    char want_log, want_anchored;
  } cases[] = {
      {"named by .gitconfig",
       {{".gitconfig", "[core]\n\texcludesFile = ~/g/ignore\n"}, {"g/ignore", "*.log\n/build\n"}},
       std::nullopt,
       'i',
       '-'},
      {"named by the XDG git/config",
       {{"xdg/git/config", "[core]\nexcludesfile = ~/g2\n"}, {"g2", "*.log\n"}},
       "/xdg",
       'i',
       '-'},
      {".gitconfig without the setting: default git/ignore",
       {{".gitconfig", "[user]\nname = u\n"}, {".config/git/ignore", "*.log\n"}},
       std::nullopt,
       'i',
       '-'},
      {"default under XDG", {{"xdg/git/ignore", "*.log\n"}}, "/xdg", 'i', '-'},
      {"named file missing", {{".gitconfig", "excludesfile = ~/nope\n"}}, std::nullopt, '-', '-'},
      {"a directory is not a rule file",
       {{".gitconfig", "excludesfile = ~/d\n"}, {"d/x", "*.log\n"}},
       std::nullopt,
       '-',
       '-'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::run({"rm", "-rf", home});
    testing::make_dirs(home);
    for (const auto& [rel, body] : c.files) write_file(home + "/" + rel, body);
    IgnoreBuilder b;
    b.env = UserEnv{.home = home};
    if (c.xdg) b.env.xdg_config_home = home + *c.xdg;
    EXPECT_EQ(verdict(b, w, "a/b.log", false), c.want_log);
    EXPECT_EQ(verdict(b, w, "build", true), c.want_anchored);
  }
}

// Rule files inside the tree are read only when they are regular files, never through a link;
// "info/exclude", the Git configuration and the global excludes file may be links to regular
// files. A FIFO or device in any of these places is skipped without blocking the reader.
TEST(IgnoreTest, RuleFilesBehindLinksAndSpecialFiles) {
  const struct {
    std::string name;
    // Rule-file name relative to the tree (or "~/..." relative to home) -> what it is.
    std::vector<std::pair<std::string, std::string>> files;
    char want;  // verdict for "a.log"
  } cases[] = {
      {"global excludes file behind a link",
       {{"~/.gitconfig", "excludesfile = ~/link"}, {"~/link", "link:~/real"}, {"~/real", "*.log"}},
       'i'},
      {"global excludes file is a FIFO",
       {{"~/.gitconfig", "excludesfile = ~/f"}, {"~/f", "fifo"}},
       '-'},
      {"Git configuration is a FIFO: the default excludes file applies",
       {{"~/.gitconfig", "fifo"}, {"~/.config/git/ignore", "*.log"}},
       'i'},
      {"Git configuration behind a link",
       {{"~/.gitconfig", "link:~/cfg"}, {"~/cfg", "excludesfile = ~/g"}, {"~/g", "*.log"}},
       'i'},
      {"info/exclude behind a link", {{".git/info/exclude", "link:~/ex"}, {"~/ex", "*.log"}}, 'i'},
      {"info/exclude is a FIFO", {{".git/info/exclude", "fifo"}}, '-'},
      {"info/exclude is a device", {{".git/info/exclude", "link:/dev/zero"}}, '-'},
      {".gitignore behind a link", {{".gitignore", "link:~/gi"}, {"~/gi", "*.log"}}, '-'},
      {".quokkaignore behind a link", {{".quokkaignore", "link:~/qi"}, {"~/qi", "*.log"}}, '-'},
      {".gitignore is a FIFO", {{".gitignore", "fifo"}}, '-'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string home = canonical(t.path()) + "/home";
    const std::string w = canonical(t.path()) + "/w";
    testing::make_dirs(home);
    testing::make_dirs(w + "/.git/info");
    auto place = [&](const std::string& p) {
      return p.starts_with("~/") ? home + p.substr(1) : w + "/" + p;
    };
    for (const auto& [rel, what] : c.files) {
      const std::string path = place(rel);
      testing::make_dirs(path.substr(0, path.rfind('/')));
      if (what == "fifo") {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      } else if (what.starts_with("link:")) {
        const std::string target = what.substr(5);
        ASSERT_EQ(
            ::symlink((target.starts_with("/") ? target : place(target)).c_str(), path.c_str()), 0);
      } else {
        std::string body = what;
        if (const size_t tilde = body.find('~'); tilde != std::string::npos)
          body.replace(tilde, 1, home);
        write_file(path, body + "\n");
      }
    }
    EXPECT_EQ(verdict(git_builder(home), w, "a.log", false), c.want);
  }
}

TEST(IgnoreTest, RuleFileErrorsTravelWithTheChild) {
  TempDir home, t;
  std::string w = canonical(t.path());
  write_file(w + "/d/.gitignore", "ok\n[bad\n");
  Ignore root = git_builder(home.path()).build().add_parents(w).first;
  auto [child, err] = root.add_child(w + "/d");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(),
            w + "/d/.gitignore: line 2: error parsing glob '[bad': " + err->inner().inner().text());
  EXPECT_TRUE(child.matched(w + "/d/ok", false).is_ignore());
}

TEST(IgnoreTest, AddParentsEdgeCases) {
  TempDir home;
  Ignore root = git_builder(home.path()).build();
  EXPECT_TRUE(root.add_parents("/").first.is_root());
  EXPECT_TRUE(root.add_parents("/no/such/dir").first.is_root());
  auto [parent, err] = root.add_parents(home.path());
  EXPECT_FALSE(parent.is_root());
  EXPECT_FALSE(err.has_value());
  EXPECT_THROW((void)parent.add_parents(home.path()), base::InternalFault);
}

// Two roots of one build share the matchers of their common ancestors while a chain holds them.
TEST(IgnoreTest, AncestorMatchersAreBuiltOncePerBuild) {
  TempDir home, t;
  std::string w = canonical(t.path());
  write_file(w + "/.gitignore", "*.tmp\n");
  testing::make_dirs(w + "/a");
  testing::make_dirs(w + "/b");
  Ignore root = git_builder(home.path()).build();
  Ignore first = root.add_parents(w + "/a").first;
  write_file(w + "/.gitignore", "");  // not read again: the ancestor's matcher is reused
  Ignore second = root.add_parents(w + "/b").first.add_child(w + "/b").first;
  EXPECT_TRUE(second.matched(w + "/b/x.tmp", false).is_ignore());
  Ignore fresh = git_builder(home.path()).build().add_parents(w + "/b").first;
  EXPECT_TRUE(fresh.add_child(w + "/b").first.matched(w + "/b/x.tmp", false).is_none());
}

// A shared ancestor matcher must not carry the first root into the second: each root's paths are
// seen below that root.
TEST(IgnoreTest, SiblingRootsOfOneBuildEachSeeTheirOwnPaths) {
  TempDir home, t;
  std::string w = canonical(t.path());
  write_file(w + "/.gitignore", "a/secret\nb/secret\n/a/only-a\n");
  testing::make_dirs(w + "/a");
  testing::make_dirs(w + "/b");
  Ignore root = git_builder(home.path()).build();
  Ignore a = root.add_parents(w + "/a").first.add_child(w + "/a").first;
  Ignore b = root.add_parents(w + "/b").first.add_child(w + "/b").first;
  EXPECT_TRUE(a.matched(w + "/a/secret", false).is_ignore());
  EXPECT_TRUE(a.matched(w + "/a/only-a", false).is_ignore());
  EXPECT_TRUE(b.matched(w + "/b/secret", false).is_ignore());
  EXPECT_TRUE(b.matched(w + "/b/only-a", false).is_none());
}

// A matcher chain as deep as a hostile tree of nested directories is freed without one nested
// call per level (which ran out of stack), and the ancestors it shares with the build stay usable.
TEST(IgnoreTest, DeepChainIsFreedWithoutDeepRecursion) {
  TempDir home, t;
  const std::string w = canonical(t.path());
  write_file(w + "/.gitignore", "*.tmp\n");
  Ignore root = git_builder(home.path()).build();
  const Ignore top = root.add_parents(w).first.add_child(w).first;
  {
    Ignore m = top;
    std::string dir = w;
    for (int i = 0; i < 200'000; ++i) {
      dir.resize(w.size());
      dir += "/d";  // the matcher keeps no more than its own directory's name
      m = m.add_child(dir, [](std::string_view) { return false; }).first;
    }
  }
  EXPECT_TRUE(top.matched(w + "/x.tmp", false).is_ignore());
  EXPECT_TRUE(
      root.add_parents(w).first.add_child(w).first.matched(w + "/x.tmp", false).is_ignore());
}

}  // namespace
}  // namespace vorlan::ignore
