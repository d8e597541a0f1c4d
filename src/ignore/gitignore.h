// Gitignore is one compiled set of gitignore-style rules anchored at a root directory: the lines of
// one or more rule files (a directory's ".gitignore" or ".quokkaignore", a Git directory's
// "info/exclude", the global excludes file) or lines handed over one by one. For a path (and
// whether it is a directory) it answers Match::None, Match::Ignore or Match::Whitelist with the
// line that decided: within one matcher the last matching line wins, and directories-only lines
// ("build/") are passed over for anything that is not a directory.
//
// A matcher tests the path it is given and nothing else: "build/" does not match "build/x". Keeping
// out the contents of an ignored directory is the walk's work (it does not enter the directory).
//
// Ownership: GitignoreBuilder is used by one thread. Gitignore is immutable; copies share one
// compiled set and any number of threads may match at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/result.h"
#include "src/ignore/error.h"
#include "src/ignore/user_env.h"

namespace vorlan::ignore {

// One accepted rule line.
struct Glob {
  std::optional<std::string> from;  // the rule file it was read from; absent for a direct line
  std::string line;                 // the line after trailing-space trimming, as written
  std::string actual;               // the glob that was compiled
  bool is_whitelist = false;        // began with "!": a match re-includes the path
  bool is_only_dir = false;         // ended with "/": applies to directories only
};

// The answer of a matcher. The carried Glob lives as long as the matcher that answered.
class Match {
 public:
  enum class Kind : uint8_t { kNone, kIgnore, kWhitelist };

  static Match none() { return Match(Kind::kNone, nullptr); }
  static Match ignore(const Glob* glob) { return Match(Kind::kIgnore, glob); }
  static Match whitelist(const Glob* glob) { return Match(Kind::kWhitelist, glob); }

  Kind kind() const { return kind_; }
  bool is_none() const { return kind_ == Kind::kNone; }
  bool is_ignore() const { return kind_ == Kind::kIgnore; }
  bool is_whitelist() const { return kind_ == Kind::kWhitelist; }
  // The deciding line; null for Match::None (and for a decision made without a line).
  const Glob* glob() const { return glob_; }

  // Swaps Ignore and Whitelist; keeps None.
  Match invert() const;
  // This answer unless it is None, else `other`.
  Match or_else(Match other) const { return is_none() ? other : *this; }

 private:
  Match(Kind kind, const Glob* glob) : kind_(kind), glob_(glob) {}
  Kind kind_;
  const Glob* glob_;
};

// How a rule file that is a symbolic link is treated. Rule files inside the tree (".gitignore",
// ".quokkaignore") are never followed; "info/exclude" and the global excludes file may be links.
enum class RuleFileLinks : uint8_t { kRefuse, kFollow };

// The largest rule file that is read; a bigger one counts as unreadable.
inline constexpr uint64_t kMaxRuleFileBytes = 16 << 20;
// The most line errors recorded for one rule file. Further bad lines are skipped all the same but
// not recorded: a file of millions of bad lines must not cost gigabytes of error values.
inline constexpr size_t kMaxRuleFileErrors = 100;
// The most regular-expression nodes one rule set may hold, by the builder's upper estimate. RE2
// simplifies a set's combined expression in a walk of at most a million node visits; beyond that
// it gives up, writes to standard error, and the set does not compile. A builder whose patterns
// pass this bound stops taking lines and fails to build at once.
inline constexpr size_t kMaxRuleSetNodes = 1'000'000;

class Gitignore {
 public:
  // The empty matcher: root "", no lines; answers Match::None for every path.
  static Gitignore empty();

  // Match of `path` (relative to the root, or beginning with the root); reads nothing from disk.
  Match matched(std::string_view path, bool is_dir) const;
  // The path relative to the root: a leading "./" removed, then the root's bytes and one "/".
  std::string_view strip(std::string_view path) const;
  Match matched_stripped(std::string_view path, bool is_dir) const;

  bool is_empty() const;
  const std::string& root() const;
  const std::vector<Glob>& globs() const;
  uint64_t num_ignores() const;
  uint64_t num_whitelists() const;

  struct Compiled;  // the lookup tables and regex set

 private:
  friend class GitignoreBuilder;
  explicit Gitignore(std::shared_ptr<const Compiled> c) : c_(std::move(c)) {}
  std::shared_ptr<const Compiled> c_;
};

class GitignoreBuilder {
 public:
  // `root`: the directory the rules are relative to; one leading "./" is removed.
  explicit GitignoreBuilder(std::string_view root);

  // Applies to lines added afterwards.
  GitignoreBuilder& case_insensitive(bool yes);

  // Adds one line (UTF-8, without line terminator). A rejected line leaves the builder unchanged.
  // Once the patterns pass kMaxRuleSetNodes, further lines are ignored and build() fails with
  // "the rule set is too large to compile".
  Result<void, IgnoreError> add_line(std::optional<std::string> from, std::string_view line);

  // Adds the lines of a rule file. Lines accepted before and after a rejected one stay; a line
  // that is not valid UTF-8 is skipped with its error. At most kMaxRuleFileErrors line errors
  // are returned. A file that is not a regular file, is a symbolic link under
  // RuleFileLinks::kRefuse, or is larger than kMaxRuleFileBytes is refused with an I/O error
  // (never read).
  std::optional<IgnoreError> add(const std::string& path,
                                 RuleFileLinks links = RuleFileLinks::kRefuse);

  // Compiles the lines added so far; the builder stays usable.
  Result<Gitignore, IgnoreError> build() const&;
  // The same for a builder that is done with: its lines move into the matcher.
  Result<Gitignore, IgnoreError> build() &&;

 private:
  Result<Gitignore, IgnoreError> build_from(std::vector<Glob> globs) const;

  std::string root_;
  std::vector<Glob> globs_;
  std::vector<bool> case_insensitive_;  // per glob
  bool case_insensitive_flag_ = false;
  size_t regex_nodes_ = 0;  // estimated, over the globs that need the regex set
  bool too_large_ = false;
};

// Reads the whole rule file at `path` into `out`, refusing what GitignoreBuilder::add refuses.
Result<std::string, base::IoError> read_rule_file(const std::string& path, RuleFileLinks links);

// The rule files `names` of one directory, read from `read_dir` (often `dir` itself), as one
// matcher rooted at `dir`; a later file's lines win over an earlier file's. A missing file is
// skipped; single I/O errors are dropped; a set that does not compile yields an empty matcher
// rooted at `dir` and the compile error.
std::pair<Gitignore, std::optional<IgnoreError>> create_gitignore(
    std::string_view dir, std::string_view read_dir, const std::vector<std::string>& names,
    bool case_insensitive, RuleFileLinks links = RuleFileLinks::kRefuse);

// Git's excludes-file setting in the text of a Git configuration file: the first line of the form
// "excludesfile = value" in any section, with every "~" replaced by the home directory of `env`.
std::optional<std::string> parse_excludes_file(std::string_view config, const UserEnv& env);

}  // namespace vorlan::ignore
