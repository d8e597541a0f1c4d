// IgnoreNode is the ignore matcher of a codebase root: the root's own rule files below the rule
// files of every ancestor directory, the global excludes file (with `respect_git`), and the
// combined rule set of the built-in defaults and the extra patterns. It answers, for any path
// under the root, whether the rules ignore it, without reading from disk.
//
// A node reflects the rule files as they were when it was built; the engine builds a new one when
// it learns that a rule file changed. Rule files that cannot be read or hold bad lines are passed
// over (what parsed applies). Walks of the same root and settings reuse the node's combined rule
// set and rule cache (rules_for).
//
// Ownership: a shared, immutable handle; copies share one matcher and any number of threads may
// use it at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/ignore_config.h"
#include "src/ignore/dir.h"
#include "src/ignore/error.h"
#include "src/ignore/rule_cache.h"
#include "src/ignore/user_env.h"

namespace vorlan::scan {

class IgnoreNode {
 public:
  // The node of `root` (an absolute path) under `config`. Reads the rule files of the root and
  // its ancestors, and the global excludes file of `env` when `respect_git`; never fails. With
  // `rule_cache`, the rule files of the root, its ancestors and every child node are compiled
  // through it, so that nodes built for later scans read only the rule files that changed.
  static IgnoreNode create(std::string_view root, const IgnoreConfig& config,
                           const ignore::UserEnv& env,
                           std::shared_ptr<ignore::RuleCache> rule_cache = nullptr);

  // The node of a directory below this node's directory (an absolute path): reads that
  // directory's rule files (or takes them from the node's rule cache).
  IgnoreNode child(std::string_view dir) const;

  // Whether the rules ignore `path` (absolute, or "./"-relative), as a directory or not.
  bool is_ignored(std::string_view path, bool is_dir) const;

  // Set when the combined rule set of the defaults and the extra patterns did not compile; the
  // node then applies the defaults without the extra patterns.
  const std::optional<ignore::IgnoreError>& rules_error() const { return rules_error_; }

  // What the node was built with and a walk may reuse: the combined rule set as compiled (or the
  // defaults alone) and the rule cache.
  struct Rules {
    ignore::Gitignore combined;
    std::shared_ptr<ignore::RuleCache> rule_cache;
  };
  // The node's rules when it was created for exactly `root`, `config` and `env`; else none.
  std::optional<Rules> rules_for(std::string_view root, const IgnoreConfig& config,
                                 const ignore::UserEnv& env) const;

 private:
  struct Origin {
    std::string root;
    IgnoreConfig config;
    ignore::UserEnv env;
    Rules rules;
  };
  IgnoreNode(ignore::Ignore matcher, std::optional<ignore::IgnoreError> rules_error,
             std::shared_ptr<const Origin> origin)
      : matcher_(std::move(matcher)),
        rules_error_(std::move(rules_error)),
        origin_(std::move(origin)) {}
  ignore::Ignore matcher_;
  std::optional<ignore::IgnoreError> rules_error_;
  std::shared_ptr<const Origin> origin_;  // shared by the node and every child
};

}  // namespace vorlan::scan
