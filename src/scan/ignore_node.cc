#include "src/scan/ignore_node.h"

#include "src/scan/walk_setup.h"

namespace vorlan::scan {

IgnoreNode IgnoreNode::create(std::string_view root, const IgnoreConfig& config,
                              const ignore::UserEnv& env,
                              std::shared_ptr<ignore::RuleCache> rule_cache) {
  WalkSetup setup = configure_walk_builder(root, config, 1, env, std::move(rule_cache));
  const ignore::IgnoreBuilder& b = setup.builder.ig_builder;
  auto origin = std::make_shared<const Origin>(
      Origin{.root = std::string(root),
             .config = config,
             .env = env,
             .rules = Rules{.combined = b.explicit_ignores.front(), .rule_cache = b.rule_cache}});
  ignore::Ignore matcher = b.build();
  // Rule-file errors of the ancestors and of the root are dropped: what parsed applies.
  matcher = matcher.add_parents(root).first;
  matcher = matcher.add_child(root).first;
  return IgnoreNode(std::move(matcher), std::move(setup.rules_error), std::move(origin));
}

IgnoreNode IgnoreNode::child(std::string_view dir) const {
  return IgnoreNode(matcher_.add_child(dir).first, rules_error_, origin_);
}

std::optional<IgnoreNode::Rules> IgnoreNode::rules_for(std::string_view root,
                                                       const IgnoreConfig& config,
                                                       const ignore::UserEnv& env) const {
  if (origin_->root != root || origin_->config != config || origin_->env.home != env.home ||
      origin_->env.xdg_config_home != env.xdg_config_home) {
    return std::nullopt;
  }
  return origin_->rules;
}

bool IgnoreNode::is_ignored(std::string_view path, bool is_dir) const {
  if (path.starts_with("./")) path.remove_prefix(2);
  // No overrides, per-repository overrides or file types are ever configured, so the rule
  // files, the global excludes file and the explicit rule sets decide alone.
  return matcher_.matched_ignore(path, is_dir).is_ignore();
}

}  // namespace vorlan::scan
