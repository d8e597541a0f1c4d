/*
 * Checks the path from rule lines to verdicts: lines go into a GitignoreBuilder, are built into a
 * Gitignore, and the result is asked for its compiled globs, its verdict on a path or the stripped
 * path. Tables of small cases go through build() and verdict(); tests that need files write them
 * into a temporary directory of their own, so no test depends on another. One test takes its
 * expected answers from git itself, and one runs the builder in a bounded child process because it
 * measures time, memory and standard error. The last test covers the excludes-file setting, which
 * needs no matcher.
 */
#include "src/ignore/gitignore.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "tests/support/bounded_run.h"
#include "tests/support/testing.h"

namespace vorlan::ignore {
namespace {

using testing::TempDir;
using testing::write_file;

// CPU time of the whole process so far: what a build cost, however long it waited for a core.
std::chrono::nanoseconds process_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  // The sum is taken in nanoseconds, the finer unit, so nothing is rounded: 2 s and 5 ns give
  // 2,000,000,005 ns.
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Builds a matcher from direct lines that are all expected to be accepted. It uses EXPECT and not
// ASSERT because gtest's ASSERT macros return without a value and so do not compile in a function
// that returns one.
Gitignore build(std::string_view root, const std::vector<std::string>& lines) {
  GitignoreBuilder b(root);
  for (const auto& l : lines) {
    auto r = b.add_line(std::nullopt, l);
    // The line is added to the failure text because a caller may pass several lines at once.
    EXPECT_TRUE(r.has_value()) << l;
  }
  auto g = b.build();
  EXPECT_TRUE(g.has_value());
  return *g;
}

// One letter per verdict keeps the tables below narrow. A Match has three kinds, so what is
// neither None nor Ignore must be Whitelist.
char verdict(const Match& m) { return m.is_none() ? '-' : m.is_ignore() ? 'i' : 'w'; }

TEST(GitignoreTest, LinesCompileToGlobs) {
  const struct {
    std::string line, actual;
    bool whitelist, only_dir;
  } cases[] = {
      {"*.log", "**/*.log", false, false},
      {"build/", "**/build", false, true},
      {"/build/", "build", false, true},
      {"doc/frotz/", "doc/frotz", false, true},
      {"!/notes/", "notes", true, true},
      {"**/foo", "**/foo", false, false},
      {"**", "**", false, false},
      {"foo/**", "foo/**/*", false, false},
      {"/*", "*", false, false},
      {"\\!important", "**/!important", false, false},
      {"\\#tag", "**/#tag", false, false},
      {"foo\\ ", "**/foo\\ ", false, false},
      {"/", "", false, false},
      {"!", "**/", true, false},
      {"foo\\/", "**/foo", false, true},
      {"foo  \t", "**/foo", false, false},
      {"foo\xE2\x80\x83", "**/foo", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Gitignore g = build("", {c.line});
    // The rows index globs()[0], so the count has to be settled first; ASSERT stops the test
    // before an empty vector is read.
    ASSERT_EQ(g.globs().size(), 1u);
    EXPECT_EQ(g.globs()[0].actual, c.actual);
    EXPECT_EQ(g.globs()[0].is_whitelist, c.whitelist);
    EXPECT_EQ(g.globs()[0].is_only_dir, c.only_dir);
  }
  // Empty lines, comments and lines of white space are accepted but produce no glob. build() would
  // report a rejection, so this checks both halves of that rule.
  EXPECT_TRUE(build("", {"", "#comment", "   ", "\t"}).is_empty());
}

// Verdicts of one matcher: 'i' ignore, 'w' whitelist, '-' none.
TEST(GitignoreTest, Verdicts) {
  const struct {
    std::vector<std::string> lines;
    std::string path;
    bool is_dir;
    char want;
  } cases[] = {
      {{"foo"}, "foo", false, 'i'},
      {{"foo"}, "a/b/foo", true, 'i'},
      {{"/foo"}, "foo", false, 'i'},
      {{"/foo"}, "a/foo", false, '-'},
      {{"a/foo"}, "a/foo", false, 'i'},
      {{"a/foo"}, "x/a/foo", false, '-'},
      {{"build/"}, "a/build", true, 'i'},
      {{"build/"}, "build", false, '-'},
      {{"build/"}, "build/x.o", false, '-'},
      {{"*.log", "!keep.log"}, "keep.log", false, 'w'},
      {{"*.log", "!keep.log"}, "other.log", false, 'i'},
      {{"!keep.log", "*.log"}, "keep.log", false, 'i'},
      {{"x", "!x/"}, "x", true, 'w'},
      {{"x", "!x/"}, "x", false, 'i'},
      {{"foo/**"}, "foo/a/b", false, 'i'},
      {{"foo/**"}, "foo", true, '-'},
      {{"**"}, "a/b", false, 'i'},
      {{"a/**/b"}, "a/b", false, 'i'},
      {{"a/**/b"}, "a/x/y/b", false, 'i'},
      {{"**/**/x"}, "x", false, 'i'},
      {{"**/**/x"}, "a/b/x", false, 'i'},
      {{"a/**/**/y"}, "a/y", false, 'i'},
      {{"a/**/**/y"}, "a/q/b/y", false, 'i'},
      {{"a/**/**"}, "a/q", false, 'i'},
      {{"a/**/**"}, "a", true, '-'},
      {{"a**b"}, "axb", false, 'i'},
      {{"a**b"}, "a/b", false, '-'},
      {{"foo\\ "}, "foo ", false, 'i'},
      {{"foo\\ "}, "foo", false, '-'},
      {{"  foo"}, "  foo", false, 'i'},
      {{"  foo"}, "foo", false, '-'},
      {{"#x"}, "#x", false, '-'},
      {{"\\#x"}, "#x", false, 'i'},
      {{" #x"}, " #x", false, 'i'},
      {{"\\!x"}, "!x", false, 'i'},
      {{"/*.c"}, "a/b.c", false, '-'},
      {{"/*.c"}, "b.c", false, 'i'},
      {{"?"}, "\xC3\xA9", false, '-'},
      {{"??"}, "\xC3\xA9", false, 'i'},
      {{"*.c"}, ".c", false, 'i'},
      {{"*.tar.gz"}, "d/x.tar.gz", false, 'i'},
      {{"*.gz"}, "d/x.gzip", false, '-'},
      {{"*~"}, "d/x.c~", false, 'i'},
      {{"*.so.dbg"}, "d/a.so.dbg", false, 'i'},
      {{"*.so.dbg"}, "d/a.so", false, '-'},
      {{"*.c.[012]*.*"}, "d/x.c.0r.o", false, 'i'},
      {{"*.c.[012]*.*"}, "d/x.c.3r.o", false, '-'},
      {{"/arch/*/gen/"}, "arch/x86/gen", true, 'i'},
      {{"/arch/*/gen/"}, "src/arch/x86/gen", true, '-'},
      {{"pre*"}, "d/prefix", false, 'i'},
      {{"pre*"}, "pre/x", false, '-'},
      {{"[a-c]x"}, "bx", false, 'i'},
      {{"[!a-c]x"}, "bx", false, '-'},
      {{"[!a-c]x"}, "dx", false, 'i'},
      {{"a[/]b"}, "a/b", false, 'i'},
      {{"x[!a]y"}, "p/x/y", false, 'i'},  // the class matches the "/": not the base name alone
      {{"**/x{a,/}y"}, "p/x/y", false, 'i'},
      {{"[a\\-z]"}, "-", false, 'i'},  // an escaped "-" is a member, not a range
      {{"[a\\-z]"}, "y", false, '-'},
      {{"[a-]"}, "-", false, 'i'},
      {{"[-a]x"}, "-x", false, 'i'},
      {{"[a-c-e]"}, "-", false, 'i'},
      {{"[a-c-e]"}, "d", false, '-'},
      {{"foo{,.txt}"}, "foo", false, '-'},
      {{"foo{,.txt}"}, "foo.txt", false, 'i'},
      {{"{a,b}.c"}, "x/b.c", false, 'i'},
      {{"\\*"}, "*", false, 'i'},
      {{"\\*"}, "a", false, '-'},
      {{"a+b(c)|d$.e"}, "a+b(c)|d$.e", false, 'i'},
      {{"\xC3\xA9t\xC3\xA9"}, "d/\xC3\xA9t\xC3\xA9", false, 'i'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines[0] + " / " + c.path);
    // Each row gets a fresh matcher with root "", so its path is tested as written. With "x" and
    // "!x/", a directory "x" is decided by the second line and gives 'w'; for a file that line is
    // passed over and the search falls back to "x", which gives 'i'.
    EXPECT_EQ(verdict(build("", c.lines).matched(c.path, c.is_dir)), c.want);
  }
}

// The answers found without the regex set (whole paths, base names, the text after each dot of a
// base name, prefixes and suffixes) and the cheap checks in front of the set, against git
// check-ignore on the same ".gitignore": lines of different kinds compete for one path, and the
// last that matches decides. No directory of a path is ignored itself, so the verdict is the
// path's own.
TEST(GitignoreTest, LookupsAgreeWithGit) {
  const std::vector<std::string> lines = {
      "*.c",          "*.mod.c",      "!keep.mod.c", "*.tar.gz",   "!*.gz",          "*.",
      "*..",          "*.a.b.c",      "*.d/",        "*~",         "*_shipped",      "cscope.*",
      "!cscope.keep", ".*",           "!.gitignore", "*.o.*",      "*.tab.[ch]",     "\\#*#",
      "/*.lds",       "/arch/*/gen/", "**/x.y/*.z",  "!d/*.mod.c", "Module.symvers", "/top.c",
  };
  // is_dir is used twice, to create the entry on disk for git and as the argument to matched(), so
  // both sides judge the same kind of entry.
  const struct {
    const char* path;
    bool is_dir;
  } paths[] = {
      {"x.mod.c", false},      {"d/x.mod.c", false},
      {"mod.c", false},        {".mod.c", false},
      {"x.mod.cc", false},     {"keep.mod.c", false},
      {"p/keep.mod.c", false}, {"x.c", false},
      {"a.tar.gz", false},     {"d/b.tar.gz", false},
      {"a.gz", false},         {"a.tar.gz.bak", false},
      {"x.", false},           {"x..", false},
      {"y...", false},         {"a.b.c", false},
      {"z.a.b.c", false},      {"q.b.c", false},
      {"foo.d", true},         {"d/bar.d", false},
      {"x.c~", false},         {"fw_shipped", false},
      {"cscope.out", false},   {"cscope.keep", false},
      {"d/cscope", false},     {".hidden", false},
      {".gitignore", false},   {"k.o.k", false},
      {"p/o.o", false},        {"p.tab.c", false},
      {"x.tab.z/y.h", false},  {"x.tab.z/y.tab.h", false},
      {"#a#", false},          {"p/#b#", false},
      {"p/#b", false},         {"k.lds", false},
      {"p/k.lds", false},      {"arch/x86/gen", true},
      {"p/x.y/w.z", false},    {"p/x.y", true},
      {"p/w.z", false},        {"d/Module.symvers", false},
      {"top.c", false},        {"p/top.c", false},
      {"noext", false},
  };
  TempDir t;
  const std::string repo = t / "r";
  testing::make_dirs(repo);
  testing::git(repo, {"init", "-q"});
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  write_file(repo + "/.gitignore", text);
  std::string input;
  for (const auto& p : paths) {
    // git looks at the disk to learn whether a path is a directory, which decides lines such as
    // "*.d/": "foo.d" is made a directory and matches, "d/bar.d" is a file and does not. The
    // ".gitignore" entry is left alone, since writing it here would empty the rule file just
    // filled.
    if (p.is_dir) {
      testing::make_dirs(repo + "/" + p.path);
    } else if (std::string_view(p.path) != ".gitignore") {
      write_file(repo + "/" + p.path, "");
    }
    // The '\0' is appended as a single char, so a real NUL byte ends each path, as "-z" expects.
    input += std::string(p.path) + '\0';
  }
  // "-n" makes git print a record for unmatched paths too. Without it the records would no longer
  // line up with the table, and the '-' verdicts could not be checked.
  const std::string out =
      testing::git_may_fail(repo, {"check-ignore", "--no-index", "-v", "-n", "--stdin", "-z"},
                            input)
          .out;
  std::vector<std::string> fields;
  // Each field ends with a NUL, so the loop cuts from start up to the next one. Empty fields must
  // be kept: for an unmatched path git leaves the source, line number and pattern empty, and
  // skipping them would shift every later record.
  for (size_t start = 0, z; (z = out.find('\0', start)) != std::string::npos; start = z + 1) {
    fields.push_back(out.substr(start, z - start));
  }
  // A record has four fields: source, line number, pattern and path. The indexing below relies on
  // this count, so a mismatch ends the test here.
  ASSERT_EQ(fields.size(), 4 * std::size(paths));
  const Gitignore g = build("", lines);
  for (size_t i = 0; i < std::size(paths); ++i) {
    const std::string& pattern = fields[4 * i + 2];
    SCOPED_TRACE(fmt::format("{} (git: {})", paths[i].path, pattern));
    // Comparing the echoed path proves that record i belongs to paths[i] before its pattern is
    // used.
    ASSERT_EQ(fields[4 * i + 3], paths[i].path);
    // git reports the pattern as written, with its "!", so the first byte tells a re-including
    // line from an ignoring one.
    const char want = pattern.empty() ? '-' : pattern.starts_with('!') ? 'w' : 'i';
    const Match m = g.matched(paths[i].path, paths[i].is_dir);
    EXPECT_EQ(verdict(m), want);
    if (m.glob() != nullptr) {
      // The verdict alone would not show that the right line won. "x.mod.c" is ignored by "*.c" as
      // well as by "*.mod.c", and only the later of the two is the correct answer.
      EXPECT_EQ(m.glob()->line, pattern);
    }
  }
}

// The second bytes of the two accented letters, 0xA9 and 0x89, differ only in bit 0x20, the bit
// that separates ASCII cases. Folding that flipped this bit in non-letters would wrongly make them
// equal.
TEST(GitignoreTest, CaseInsensitiveFoldsAsciiOnly) {
  GitignoreBuilder b("");
  b.case_insensitive(true);
  ASSERT_TRUE(b.add_line(std::nullopt, "*.LOG").has_value());
  ASSERT_TRUE(b.add_line(std::nullopt, "\xC3\xA9").has_value());
  Gitignore g = *b.build();
  EXPECT_TRUE(g.matched("a/b.log", false).is_ignore());
  EXPECT_TRUE(g.matched("\xC3\xA9", false).is_ignore());
  EXPECT_TRUE(g.matched("\xC3\x89", false).is_none());
}

// The lines cover the ways a glob can fail to parse: an unclosed class, a dangling backslash, an
// unopened, unclosed or nested group, and a range that runs backwards.
TEST(GitignoreTest, MalformedGlobsAreRejected) {
  for (std::string line : {"[abc", "[", "a\\", "\\", "a}", "{a", "{a,{b}}", "[z-a]"}) {
    SCOPED_TRACE(line);
    GitignoreBuilder b("");
    auto r = b.add_line(std::nullopt, line);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), IgnoreError::Kind::kGlob);
    EXPECT_TRUE(r.error().message().starts_with("error parsing glob '" + line + "': "))
        << r.error().message();
    // The builder still builds after the rejection, and the matcher is empty, so no part of the
    // bad line was kept.
    EXPECT_TRUE(b.build()->is_empty());
  }
}

// Root and path may each carry a leading "./" without the other: root "./proj" strips "proj/a/b"
// to "a/b", and root "proj" strips "./proj/a" to "a". A path that does not begin with the root,
// such as "a/b" under "proj", comes back unchanged.
TEST(GitignoreTest, RootsAndStripping) {
  const struct {
    std::string root, path, stripped;
  } cases[] = {
      {"./proj", "proj/a/b", "a/b"}, {"proj", "a/b", "a/b"},      {"proj", "c", "c"},
      {"proj", "./proj/a", "a"},     {".", "./x/y", "x/y"},       {"./.", "x/y", "x/y"},
      {"/w", "/w/a/b", "a/b"},       {"", "/w/build", "w/build"}, {"/r/a", "/r/ab/x", "b/x"},
      {"..", "../a/b", "a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " " + c.path);
    EXPECT_EQ(build(c.root, {"x"}).strip(c.path), c.stripped);
  }
  // One "./" is removed from a root, not a whole run of them.
  EXPECT_EQ(build("././a", {"x"}).root(), "./a");
  EXPECT_TRUE(Gitignore::empty().matched("anything", true).is_none());
}

// Bad lines cost themselves only: the rest of the file applies, errors name their lines.
TEST(GitignoreTest, RuleFileKeepsGoodLines) {
  TempDir dir;
  write_file(dir / ".gitignore", "a\r\nb\n\xFF\xFEz\n[bad\nd\r\n");
  GitignoreBuilder b(dir.path());
  auto err = b.add(dir / ".gitignore");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind(), IgnoreError::Kind::kPartial);
  // The wording of the glob error is read back from the error value. This pins the order of the
  // errors and the prefix with file and line, but leaves the parser free to change its phrase.
  EXPECT_EQ(err->message(), dir / ".gitignore" + ": line 3: stream did not contain valid UTF-8\n" +
                                dir / ".gitignore" + ": line 4: error parsing glob '[bad': " +
                                err->errors()[1].inner().inner().text());
  Gitignore g = *b.build();
  for (std::string p : {"a", "b", "d"}) {
    SCOPED_TRACE(p);
    // "a" and "d" match only if the CR before the line feed was removed as well.
    EXPECT_TRUE(g.matched(dir / p, false).is_ignore());
    EXPECT_EQ(*g.matched(dir / p, false).glob()->from, dir / ".gitignore");
  }
}

// A file of countless bad lines costs a bounded number of error values; its good lines apply.
TEST(GitignoreTest, RuleFileErrorsAreBounded) {
  TempDir dir;
  std::string text;
  // Even turns write invalid UTF-8 and odd turns an unclosed class, so both kinds of error count
  // towards the one limit. That makes 150 bad lines for a limit of 100.
  for (size_t i = 0; i < kMaxRuleFileErrors + 50; ++i) text += i % 2 ? "[\n" : "\xFF\n";
  write_file(dir / ".gitignore", text + "good\n");
  GitignoreBuilder b(dir.path());
  auto err = b.add(dir / ".gitignore");
  ASSERT_TRUE(err.has_value());
  ASSERT_EQ(err->errors().size(), kMaxRuleFileErrors);
  EXPECT_TRUE(err->errors().back().message().starts_with(
      dir / ".gitignore" + ": line " + std::to_string(kMaxRuleFileErrors) + ": "));
  // The good line comes after the point where recording stops, which shows that reading goes on.
  EXPECT_TRUE(b.build()->matched(dir / "good", false).is_ignore());
}

// A rule file near the size limit whose patterns can never compile as one set fails as soon as
// the set is known to be too large, in bounded time and memory, and RE2 says nothing on standard
// error (the editor's log). A set within the bound compiles.
TEST(GitignoreTest, RuleSetsBeyondTheBudgetFailFast) {
  TempDir dir;
  auto fill = [](auto line) {
    std::string text;
    // The 32 spare bytes exceed the longest line the cases generate with its line feed. The text
    // therefore stays below kMaxRuleFileBytes, and the file is read instead of being refused for
    // its size.
    for (uint32_t i = 0; text.size() + 32 < kMaxRuleFileBytes; ++i) text += line(i) + "\n";
    return text;
  };
  // `outcome` of a refused set includes "fast": the build failed within a second of CPU time
  // (optimised builds; unoptimised and sanitised ones parse the lines before the bound several
  // times slower). CPU time, not wall time: on a loaded machine the child may wait for a core far
  // longer than it works, and the bound is about the work a hostile rule file can cause.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr std::chrono::seconds kFast(30);
#elif defined(NDEBUG)
  constexpr std::chrono::seconds kFast(1);
#else
  constexpr std::chrono::seconds kFast(5);
#endif
  // The multiplier in the first case is odd, so the product modulo 2^32 is different for each i
  // and no two patterns are equal. The second case is the opposite, one pattern repeated, so the
  // bound has to hold without relying on distinct lines.
  const struct {
    std::string name, text, outcome;
  } cases[] = {
      {"distinct wildcards up to the file limit",
       fill([](uint32_t i) { return fmt::format("*{:x}?x", i * 2654435761u); }),
       "the rule set is too large to compile; fast"},
      {"one wildcard repeated up to the file limit",
       fill([](uint32_t) { return std::string("?"); }),
       "the rule set is too large to compile; fast"},
      {"anchored wildcards up to the file limit",
       fill([](uint32_t i) { return fmt::format("/d{:x}/*", i); }),
       "the rule set is too large to compile; fast"},
      {"10,000 wildcards and 10,000 names", fill([](uint32_t i) {
                                              // Odd turns give wildcards and even turns plain
                                              // names. The cut at 200,000 bytes can fall inside
                                              // the last line, but any beginning of these lines is
                                              // still a valid glob, so no line error arises.
                                              return i % 2 ? fmt::format("*{}?x", i)
                                                           : fmt::format("n{}", i);
                                            }).substr(0, 200000),
       "built"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / ".gitignore", c.text);
    // The child hands back everything it measured as one string, and the parent does the
    // asserting; a failed expectation inside the child would not count in this process.
    const testing::BoundedRun run = testing::run_bounded(
        [&] {
          // Standard error goes to a file for the length of the build (this is the child).
          const std::string err_path = dir / "stderr";
          const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) return std::string("no stderr file");
          // The clock is read after the redirection, so the figure covers adding, reading and
          // building, and nothing else.
          const auto start = process_cpu_time();
          GitignoreBuilder b(dir.path());
          auto added = b.add(dir / ".gitignore");
          // The rvalue form moves the collected lines into the matcher, which avoids a second copy
          // of a list that may come from a 16 MiB file.
          auto built = std::move(b).build();
          const auto took = process_cpu_time() - start;
          // Text still held in the stdio buffer would not be counted in the file size read next.
          std::fflush(stderr);
          struct stat st;
          ::fstat(err, &st);
          return fmt::format("{}{}; {} line errors; {} bytes on stderr",
                             built ? "built" : built.error().message(),
                             built          ? ""
                             : took < kFast ? "; fast"
                                            : "; slow",
                             added ? added->errors().size() : 0, st.st_size);
        },
        std::chrono::seconds(120));
    ASSERT_TRUE(run.ended) << run.outcome;
    // No line errors are expected even for a refused set: lines past the bound are ignored, not
    // rejected, and the failure appears only in build().
    EXPECT_EQ(run.outcome, c.outcome + "; 0 line errors; 0 bytes on stderr");
    // 192 MiB is twelve times the largest rule file, which leaves room for the stored lines but
    // not for a set that grows without bound.
    EXPECT_LT(run.peak_growth, uint64_t{192} << 20);
  }
}

// Rule files that are links, FIFOs, devices or huge are refused without being read, so a hostile
// tree can neither hang the reader nor make it allocate without bound.
TEST(GitignoreTest, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  write_file(dir / "real", "x\n");
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero").c_str()), 0);
  // Opening a FIFO for reading normally waits for a writer. None exists here, so a plain open
  // would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // One byte over the limit, the smallest size that must be refused.
  write_file(dir / "huge", std::string(kMaxRuleFileBytes + 1, '\n'));
  // "link" appears under both settings, so the setting alone changes its result. "zero" and "fifo"
  // use kFollow to show that following links does not lift the demand for a regular file.
  const struct {
    std::string name;
    RuleFileLinks links;
    bool read;
  } cases[] = {
      {"real", RuleFileLinks::kRefuse, true},  {"link", RuleFileLinks::kRefuse, false},
      {"link", RuleFileLinks::kFollow, true},  {"zero", RuleFileLinks::kFollow, false},
      {"fifo", RuleFileLinks::kFollow, false}, {"huge", RuleFileLinks::kFollow, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitignoreBuilder b(dir.path());
    auto err = b.add(dir / c.name, c.links);
    EXPECT_EQ(!err.has_value(), c.read);
    if (err) {
      EXPECT_TRUE(err->is_io());
    }
    // The builder stays usable after a refusal and simply has no lines; the one expected glob is
    // the "x" in "real".
    EXPECT_EQ(b.build()->globs().size(), c.read ? 1u : 0u);
    // Through the directory reader a refused file is skipped silently.
    auto [g, dir_err] = create_gitignore(dir.path(), dir.path(), {c.name}, false, c.links);
    // Here the I/O error is dropped, unlike in add() above, so only the glob count tells whether
    // the file was read.
    EXPECT_FALSE(dir_err.has_value());
    EXPECT_EQ(g.globs().size(), c.read ? 1u : 0u);
  }
}

TEST(GitignoreTest, CreateGitignoreLaterFileWins) {
  TempDir dir;
  write_file(dir / "one", "*.txt\n");
  write_file(dir / "two", "!keep.txt\n[broken\n");
  // The order of the names decides: "!keep.txt" from "two" overrides "*.txt" from "one". The
  // absent file between them must not end the reading.
  auto [g, err] = create_gitignore(dir.path(), dir.path(), {"one", "missing", "two"}, false);
  EXPECT_TRUE(g.matched(dir / "keep.txt", false).is_whitelist());
  EXPECT_TRUE(g.matched(dir / "other.txt", false).is_ignore());
  ASSERT_TRUE(err.has_value());
  // Only the beginning is compared, which pins the file and line and leaves the parser's wording
  // open.
  EXPECT_EQ(err->message().substr(0, (dir / "two: line 2: ").size()), dir / "two: line 2: ");
}

// The key is found in any section and in any letter case, and the first one wins. Quotes around
// the value are removed, a vertical tab counts as white space, and a value with a space inside or
// with invalid UTF-8 gives no result. Each "~" is replaced, not just a leading one, so "a~b"
// becomes "a/home/ub".
TEST(GitignoreTest, ParseExcludesFile) {
  UserEnv env{.home = "/home/u"};
  const struct {
    std::string config;
    std::optional<std::string> want;
  } cases[] = {
      {"[core]\n\texcludesFile = ~/.gitignore_global\n", "/home/u/.gitignore_global"},
      {"excludesfile = a~b\n", "a/home/ub"},
      {"excludesfile = \"~/x\"\n", "/home/u/x"},
      {"[core]\n\teditor = vi\n", std::nullopt},
      {"# excludesfile = x\n", std::nullopt},
      {"excludesfile = a b\n", std::nullopt},
      {"[user]\nexcludesfile=/first\n[core]\nexcludesfile=/second\n", "/first"},
      {"EXCLUDESFILE\v=\v/vt\r\n", "/vt"},
      {"excludesfile = /x\xFF\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(parse_excludes_file(c.config, env), c.want);
  }
  // Without a home directory the "~" stays as written, and a last line without a line feed is
  // still read.
  EXPECT_EQ(parse_excludes_file("excludesfile = ~/x", UserEnv{}), "~/x");
}

}  // namespace
}  // namespace vorlan::ignore
