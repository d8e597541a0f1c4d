// Ignore is the ignore matcher of one directory, linked to the matcher of its parent: it decides,
// for a path in that directory, between every rule source that applies: the directory's own rule
// files and those of each directory above it up to the walk's root, the rule files of the root's
// ancestors, the global excludes file and the explicit rule sets that the caller hands over.
//
// Precedence: within each kind of rule file the nearest directory with a matching line decides;
// between kinds, custom rule files (".quokkaignore") beat ".ignore", which beats ".gitignore",
// which beats "info/exclude", which beats the global excludes file, which beats the explicit rule
// sets. Rule files of the root's ancestors see each path relative to their own directory, as git
// does.
//
// Building: IgnoreBuilder::build makes the root matcher of one walk (or one prober node);
// add_parents adds the root's ancestors; add_child adds the root directory itself and then each
// directory entered below it.
//
// Ownership: an Ignore is a shared handle on an immutable matcher; copies share it, and any number
// of threads may match and add children at once. The ancestor cache of one root build is guarded
// by a reader-writer lock inside.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/ignore/error.h"
#include "src/ignore/gitignore.h"
#include "src/ignore/rule_cache.h"
#include "src/ignore/user_env.h"

namespace vorlan::ignore {

struct IgnoreOptions {
  bool hidden = false;                   // names beginning with "." are ignored unless whitelisted
  bool ignore = false;                   // each directory's ".ignore" is read
  bool parents = true;                   // the rule files of the root's ancestors apply
  bool git_global = true;                // the global excludes file is read
  bool git_ignore = true;                // each directory's ".gitignore" is read
  bool git_exclude = true;               // each directory's ".git/info/exclude" is read
  bool ignore_case_insensitive = false;  // all rule files are compiled case-insensitively
};

struct IgnoreBuilder {
  std::string dir;                          // the directory of the root matcher
  std::vector<Gitignore> explicit_ignores;  // lowest precedence; the last one decides first
  std::vector<std::string> custom_ignore_filenames;  // read in every directory, highest precedence
  IgnoreOptions options;
  UserEnv env;  // home and configuration directory, for the global excludes file
  // When set, directories' rule files are compiled through it, and kept there for later builds.
  std::shared_ptr<RuleCache> rule_cache;

  // The root matcher. Reads the global excludes file when options.git_global; never fails.
  class Ignore build() const;
};

class Ignore {
 public:
  // The matcher of the root's parent directory, with the rule files of every ancestor of the
  // canonical `root` (from "/" down). Without parents, git_ignore, git_exclude and git_global, or
  // when `root` cannot be canonicalised, returns this matcher unchanged. Must be called on a root
  // matcher (a fault otherwise).
  std::pair<Ignore, std::optional<IgnoreError>> add_parents(std::string_view root) const;

  // The matcher of the child directory `dir`, reading its rule files. A caller that has listed
  // the directory passes `listed`, which tells whether a name is in it: rule files (and ".git")
  // that are not listed are then not looked for.
  std::pair<Ignore, std::optional<IgnoreError>> add_child(
      std::string_view dir, const std::function<bool(std::string_view)>& listed = {}) const;

  // Rule files, global file and explicit rule sets only, for `path` in this matcher's directory.
  Match matched_ignore(std::string_view path, bool is_dir) const;

  // The full verdict for `path` in this matcher's directory: rules, then hidden names.
  Match matched(std::string_view path, bool is_dir) const;

  bool is_root() const;

  struct Inner;

 private:
  friend struct IgnoreBuilder;
  explicit Ignore(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<const Inner> inner_;
};

}  // namespace vorlan::ignore
