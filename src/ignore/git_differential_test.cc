// Verdicts and walks compared with real git on trees generated from a seed. The generator keeps
// to the syntax where we mean to agree with git (no alternation, no "/" in classes, no malformed
// globs, no nested repositories, no trailing non-ASCII white space), and the rules of the walk
// root's ancestors never ignore the root itself: a walk always enters its root, where git lists
// nothing below an ignored directory.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "src/ignore/walk.h"
#include "tests/support/testing.h"

namespace vorlan::ignore {
namespace {

using testing::TempDir;
using testing::write_file;

const char* const kNames[] = {"a",     "b",     "c",    "build",   "out", "x.log", "keep.log",
                              "f.txt", "g.txt", "d1",   "d2",      "#h",  "!bang", "sp ace",
                              "t.tmp", "gen",   "mods", ".env",    "e.o", "m.c",   "Doc",
                              "-",     "n-1",   "t ",   "\xC3\xA9"};
const char* const kRules[] = {
    "*.log",   "!keep.log", "build/",    "/a",       "a/b",    "**/c",  "b/**",   "x*",
    "*.txt",   "!f.txt",    "gen/",      "d?",       "[ab]",   "/*/c",  "a/**/c", "\\#h",
    "\\!bang", "#comment",  "!build/",   "out",      "*.o",    "!*.o",  "Doc/",   "/out/",
    "c/",      "sp ace",    "!d1/",      "mods/",    ".env",   "*.tmp", "*.txt ", "d[0-9]/",
    "!a",      "b/c",       "**/d1/e.o", "m.?",      "[!a-c]", "",      "!gen/",  "*/b/",
    "**/**/c", "a/**/**/c", "[a\\-c]",   "!*[\\-]*", "t\\ ",   "??",    "d1  ",   "!?",
    "a/*",     "!*/",       "**/b/**",   "d*/",      "!/*/",   "b/**/", "*/*/c",  "!**/d2",
    "a/**",    "?/",        "[a-d]*/",   "/**/e.o",  "a**",    "*a*b*", "!d1/**",
};
const char* const kParentRules[] = {"proj/*/",     "!proj/a",  "proj/**/c/",  "/proj/d?/",
                                    "proj/a/",     "proj/b/c", "proj/build",  "/proj/gen/",
                                    "proj/d1/m.c", "*.tmp",    "!proj/x.log", "proj/**/e.o"};
const char* const kGlobalRules[] = {"*.tmp", "!x.log", "out", "c/", "m.?", "!e.o"};

struct Tree {
  std::vector<std::string> dirs, files;  // relative to the walk root
};

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  // Some rule files end their lines with CR LF, which git reads as LF.
  template <size_t N>
  std::string rules(const char* const (&pool)[N], size_t max_lines) {
    const char* eol = chance(0.2) ? "\r\n" : "\n";
    std::string out;
    for (size_t i = 0, n = 1 + pick(max_lines); i < n; ++i) out += std::string(pool[pick(N)]) + eol;
    return out;
  }

  void fill(const std::string& root, const std::string& rel, int depth, Tree& tree) {
    std::set<std::string> used;
    for (size_t i = 0, n = 2 + pick(4); i < n; ++i) {
      std::string name = kNames[pick(std::size(kNames))];
      if (!used.insert(name).second) continue;
      std::string child = rel.empty() ? name : rel + "/" + name;
      if (depth < 3 && chance(0.45)) {
        testing::make_dirs(root + "/" + child);
        tree.dirs.push_back(child);
        fill(root, child, depth + 1, tree);
      } else {
        write_file(root + "/" + child, "");
        tree.files.push_back(child);
      }
    }
    if (chance(0.4)) {
      std::string g = rel.empty() ? ".gitignore" : rel + "/.gitignore";
      write_file(root + "/" + g, rules(kRules, 4));
      tree.files.push_back(g);
    }
  }

 private:
  std::mt19937 rng_;
};

std::string canonical(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t z = s.find('\0'); z != std::string::npos; z = s.find('\0', start)) {
    out.push_back(s.substr(start, z - start));
    start = z + 1;
  }
  return out;
}

// Our verdict for `rel`: ignored itself or below an ignored directory, as the walk sees it.
bool ignored_by_us(const IgnoreBuilder& b, const std::string& root, const std::string& rel,
                   const std::set<std::string>& dirs) {
  Ignore m = b.build().add_parents(root).first.add_child(root).first;
  std::string path = root, sofar;
  size_t start = 0;
  while (true) {
    size_t slash = rel.find('/', start);
    std::string comp = rel.substr(start, slash == std::string::npos ? slash : slash - start);
    sofar = sofar.empty() ? comp : sofar + "/" + comp;
    path += "/" + comp;
    if (m.matched(path, dirs.count(sofar) > 0).is_ignore()) return true;
    if (slash == std::string::npos) return false;
    m = m.add_child(path).first;
    start = slash + 1;
  }
}

// Odd seeds walk a directory below the repository's top, so that the top's ".gitignore" and
// "info/exclude" apply as rule files of an ancestor; even seeds walk the top itself, where they
// are the root's own.
TEST(GitDifferentialTest, VerdictsAndWalksAgreeWithGit) {
  const size_t kThreads[] = {1, 2, 4, 8};
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Generator gen(seed);
    TempDir t;
    std::string w = canonical(t.path()) + "/w";
    std::string proj = w + "/proj";
    std::string home = canonical(t.path()) + "/home";
    testing::make_dirs(proj);
    testing::git(w, {"init", "-q"});
    Tree tree;
    gen.fill(proj, "", 0, tree);
    ASSERT_EQ(::symlink("..", (proj + "/lnk").c_str()), 0);
    tree.files.push_back("lnk");
    const bool at_top = seed % 2 == 0;
    const bool top_rules = gen.chance(0.7);
    if (top_rules) write_file(w + "/.gitignore", gen.rules(kParentRules, 4));
    if (gen.chance(0.5)) write_file(w + "/.git/info/exclude", gen.rules(kRules, 3));
    std::string global = home + "/global-ignore";
    write_file(global, gen.chance(0.6) ? gen.rules(kGlobalRules, 3) : "");
    write_file(home + "/.gitconfig", "[core]\n\texcludesFile = " + global + "\n");
    std::string root = proj;
    if (at_top) {
      root = w;
      for (auto* list : {&tree.files, &tree.dirs}) {
        for (auto& p : *list) p = "proj/" + p;
      }
      tree.dirs.push_back("proj");
      if (top_rules) tree.files.push_back(".gitignore");
    }

    IgnoreBuilder b;
    b.env = UserEnv{.home = home};
    const std::vector<std::string> cfg = {"-c", "core.excludesFile=" + global};

    // Verdict of every path, files and directories.
    std::set<std::string> dirs(tree.dirs.begin(), tree.dirs.end());
    std::vector<std::string> all = tree.files;
    all.insert(all.end(), tree.dirs.begin(), tree.dirs.end());
    std::string input;
    for (const auto& p : all) input += p + '\0';
    std::vector<std::string> args = cfg;
    args.insert(args.end(), {"check-ignore", "--no-index", "-v", "-n", "--stdin", "-z"});
    auto out = split_nul(testing::git_may_fail(root, args, input).out);
    ASSERT_EQ(out.size(), 4 * all.size());
    for (size_t i = 0; i < out.size(); i += 4) {
      const std::string& pattern = out[i + 2];
      const std::string& path = out[i + 3];
      bool git_ignored = !out[i].empty() && !pattern.starts_with('!');
      SCOPED_TRACE(path + " (git: " + out[i] + ":" + out[i + 1] + " " + pattern + ")");
      EXPECT_EQ(ignored_by_us(b, root, path, dirs), git_ignored);
    }

    // The walker's files against git's untracked files. The Git directory is git's own, not part
    // of the tree.
    args = cfg;
    args.insert(args.end(), {"ls-files", "--others", "--exclude-standard", "-z"});
    auto listed = split_nul(testing::git(root, args).out);
    std::set<std::string> git_files(listed.begin(), listed.end());
    std::set<std::string> ours;
    std::mutex mu;
    FnVisitorBuilder fb([&] {
      return [&](WalkResult r) {
        EXPECT_TRUE(r.has_value()) << r.error().message();
        // The fixtures hold no malformed lines: a rule-file error is a fault of ours.
        if (r && r->error()) ADD_FAILURE() << r->error()->message();
        if (r && r->is_dir() && r->path() == w + "/.git") return WalkState::kSkip;
        if (r && !r->is_dir()) {
          std::lock_guard lock(mu);
          ours.insert(r->path().substr(root.size() + 1));
        }
        return WalkState::kContinue;
      };
    });
    WalkBuilder wb{.paths = {root}, .ig_builder = b, .threads = kThreads[seed % 4]};
    wb.build_parallel().visit_with_abort(std::make_shared<std::atomic<bool>>(false), fb);
    EXPECT_EQ(ours, git_files);
  }
}

}  // namespace
}  // namespace vorlan::ignore
