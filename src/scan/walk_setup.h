// How every walk and every root matcher of a codebase is set up from its IgnoreConfig: which rule
// files are read (".quokkaignore" always; ".gitignore", "info/exclude" and the global excludes file
// only with `respect_git`), and the combined rule set of the built-in defaults and the extra
// patterns, which has the lowest precedence of all rule sources.
//
// Pure set-up; safe from any thread. Building a walker reads the global excludes file.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "src/base/ignore_config.h"
#include "src/base/result.h"
#include "src/ignore/error.h"
#include "src/ignore/gitignore.h"
#include "src/ignore/rule_cache.h"
#include "src/ignore/user_env.h"
#include "src/ignore/walk.h"
#include "src/scan/scan_context.h"

namespace vorlan::scan {

// The name of the engine's own rule files, read in every directory and ancestor.
inline constexpr std::string_view kCustomIgnoreFilename = ".quokkaignore";

// The defaults followed by each extra pattern as one whole line, rooted at `root` (a leading "./"
// removed), case-sensitive. An extra pattern the parser rejects is skipped. A default line that is
// rejected is an internal fault: "malformed built-in ignore pattern {line}: {error}".
Result<ignore::Gitignore, ignore::IgnoreError> build_default_gitignore(std::string_view root,
                                                                       const IgnoreConfig& config);

struct WalkSetup {
  ignore::WalkBuilder builder;
  // Set when the combined rule set did not compile. The walk then has the built-in defaults
  // alone, never no rules at all: without them secrets (".env") and archives would be taken in.
  std::optional<ignore::IgnoreError> rules_error;
};

// A walk builder for `root` with every option chosen: hidden names walked, no ".ignore" files,
// ancestors' rule files applied, Git's rule sources as `respect_git` says, ".quokkaignore"
// everywhere, the combined rule set as the only explicit rules, links never followed. With
// `rule_cache`, directories' rule files are compiled through it.
WalkSetup configure_walk_builder(std::string_view root, const IgnoreConfig& config, size_t threads,
                                 const ignore::UserEnv& env,
                                 std::shared_ptr<ignore::RuleCache> rule_cache = nullptr);

// What a walk gets when the combined rule set `combined` could not be built: the built-in
// defaults alone, with the error kept in `error`. Otherwise `combined` itself.
ignore::Gitignore combined_or_defaults(std::string_view root,
                                       Result<ignore::Gitignore, ignore::IgnoreError> combined,
                                       std::optional<ignore::IgnoreError>& error);

// The parallel walker of `root` under the codebase's rules, with `threads` walking threads.
ignore::WalkParallel new_ignore_parallel_walker(std::string_view root, const IgnoreConfig& config,
                                                size_t threads, const ignore::UserEnv& env);

// The same for the scan's root, settings and environment, reusing what its ignore node was
// built with when it was built for those: the combined rule set, not compiled again, and the
// rule cache, so that only the rule files changed since an earlier scan are read.
ignore::WalkParallel new_ignore_parallel_walker(const ScanContext& context, size_t threads);

}  // namespace vorlan::scan
