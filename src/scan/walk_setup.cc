/*
 * Turns an IgnoreConfig into compiled ignore rules and a ready walk builder. The defaults and the
 * extra patterns are compiled into one set, which falls back to the defaults alone if it does not
 * build, and setup_with installs the result as the walk's explicit rules. A scan's walker skips
 * that compilation when the context's ignore node can hand over its own set and rule cache.
 */
#include "src/scan/walk_setup.h"

#include <fmt/format.h>

#include "src/base/thread.h"
#include "src/scan/ignore_defaults.h"

namespace vorlan::scan {
namespace {

// Takes off one prefix only: "./src" becomes "src", while "." stays as it is.
std::string_view without_dot_slash(std::string_view root) {
  if (root.starts_with("./")) root.remove_prefix(2);
  return root;
}

void add_defaults(ignore::GitignoreBuilder& builder) {
  std::string_view rest = kDefaultIgnorePatterns;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack a newline. For "a\nb" the first pass leaves "b"; the second finds no
    // newline and empties the rest. Without the special case, npos + 1 would wrap to 0 and the
    // loop would never end.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // Drops the carriage return of a CRLF line ending, which would otherwise become part of the
    // pattern.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto added = builder.add_line(std::nullopt, line); !added) {
      base::internal_fault(
          fmt::format("malformed built-in ignore pattern {:?}: {}", line, added.error().message()));
    }
  }
}

// The defaults alone; they always compile, or the program's own data is broken.
ignore::Gitignore defaults_only(std::string_view root) {
  ignore::GitignoreBuilder builder(without_dot_slash(root));
  builder.case_insensitive(false);
  add_defaults(builder);
  auto built = builder.build();
  // A failure here is a fault and not a returned error, because nothing is left to fall back on.
  if (!built) {
    base::internal_fault("built-in ignore patterns do not compile: " + built.error().message());
  }
  return std::move(*built);
}

}  // namespace

Result<ignore::Gitignore, ignore::IgnoreError> build_default_gitignore(std::string_view root,
                                                                       const IgnoreConfig& config) {
  ignore::GitignoreBuilder builder(without_dot_slash(root));
  builder.case_insensitive(false);
  // The defaults go in first: in gitignore rules the last matching pattern wins, so an extra
  // pattern such as "!name" can undo a default.
  add_defaults(builder);
  for (const std::string& pattern : config.extra_patterns) {
    // A rejected extra pattern is left out; the defaults and the other patterns still apply.
    (void)builder.add_line(std::nullopt, pattern);
  }
  // A failed compilation is returned, leaving the caller to choose the fallback.
  return std::move(builder).build();
}

namespace {

// The walk builder of configure_walk_builder with the combined rule set already compiled.
WalkSetup setup_with(std::string_view root, const IgnoreConfig& config, size_t threads,
                     const ignore::UserEnv& env, std::shared_ptr<ignore::RuleCache> rule_cache,
                     ignore::Gitignore combined) {
  // Leaves rules_error unset; configure_walk_builder fills it in, as it knows whether `combined`
  // is a fallback.
  WalkSetup setup;
  ignore::WalkBuilder& b = setup.builder;
  b.paths = {std::string(root)};
  b.threads = threads;
  b.ig_builder.options = ignore::IgnoreOptions{
      .hidden = false,
      .ignore = false,
      .parents = true,
      .git_global = config.respect_git,
      .git_ignore = config.respect_git,
      .git_exclude = config.respect_git,
      .ignore_case_insensitive = false,
  };
  b.ig_builder.custom_ignore_filenames = {std::string(kCustomIgnoreFilename)};
  b.ig_builder.env = env;
  b.ig_builder.rule_cache = std::move(rule_cache);
  b.ig_builder.explicit_ignores = {std::move(combined)};
  return setup;
}

}  // namespace

WalkSetup configure_walk_builder(std::string_view root, const IgnoreConfig& config, size_t threads,
                                 const ignore::UserEnv& env,
                                 std::shared_ptr<ignore::RuleCache> rule_cache) {
  std::optional<ignore::IgnoreError> error;
  ignore::Gitignore combined =
      combined_or_defaults(root, build_default_gitignore(root, config), error);
  WalkSetup setup =
      setup_with(root, config, threads, env, std::move(rule_cache), std::move(combined));
  setup.rules_error = std::move(error);
  return setup;
}

// `error` is written only on failure, so it should be empty on entry for its presence to mean that
// the defaults stand in.
ignore::Gitignore combined_or_defaults(std::string_view root,
                                       Result<ignore::Gitignore, ignore::IgnoreError> combined,
                                       std::optional<ignore::IgnoreError>& error) {
  if (combined) return std::move(*combined);
  error = std::move(combined).error();
  return defaults_only(root);
}

// The setup's rules_error is not passed on; a caller that wants to report it uses
// configure_walk_builder.
ignore::WalkParallel new_ignore_parallel_walker(std::string_view root, const IgnoreConfig& config,
                                                size_t threads, const ignore::UserEnv& env) {
  return configure_walk_builder(root, config, threads, env).builder.build_parallel();
}

ignore::WalkParallel new_ignore_parallel_walker(const ScanContext& context, size_t threads) {
  std::optional<IgnoreNode::Rules> rules =
      context.ignore_node.rules_for(context.root, context.ignore, context.env);
  // No rules means the node has none to offer for this root, these settings and this environment,
  // so the set is compiled afresh and the walk runs without a rule cache.
  if (!rules) return new_ignore_parallel_walker(context.root, context.ignore, threads, context.env);
  // The rules are this call's own local value, so both parts can be moved into the builder.
  return setup_with(context.root, context.ignore, threads, context.env,
                    std::move(rules->rule_cache), std::move(rules->combined))
      .builder.build_parallel();
}

}  // namespace vorlan::scan
