#include "src/ignore/dir.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "src/base/join_path.h"
#include "src/base/sip_hasher.h"
#include "src/base/thread.h"

namespace vorlan::ignore {
namespace {

// What every matcher of one root build shares.
struct Shared {
  std::vector<Gitignore> explicit_ignores;
  std::vector<std::string> custom_names;
  IgnoreOptions options;
  std::shared_ptr<RuleCache> rule_cache;
  Gitignore global = Gitignore::empty();
  bool has_rules = false;  // any rule source is configured at all

  // Ancestor directory -> its matcher, while some chain holds it.
  std::shared_mutex compiled_mu;
  std::unordered_map<std::string, std::weak_ptr<const Ignore::Inner>, base::PathHash,
                     std::equal_to<>>
      compiled;
};

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string, base::IoError> read_config(const std::string& path) {
  return read_rule_file(path, RuleFileLinks::kFollow);
}

// The global excludes file named by the user's Git configuration, or Git's default.
std::optional<std::string> global_excludes_path(const UserEnv& env) {
  if (env.home) {
    if (auto text = read_config(*env.home + "/.gitconfig")) {
      if (auto p = parse_excludes_file(*text, env)) return p;
    }
  }
  std::optional<std::string> config_dir = env.config_dir();
  if (!config_dir) return std::nullopt;
  if (auto text = read_config(*config_dir + "/git/config")) {
    if (auto p = parse_excludes_file(*text, env)) return p;
  }
  return *config_dir + "/git/ignore";
}

Gitignore global_matcher(const IgnoreBuilder& b) {
  std::optional<std::string> path = global_excludes_path(b.env);
  if (!path || !is_regular_file(*path)) return Gitignore::empty();
  GitignoreBuilder builder("");
  builder.case_insensitive(b.options.ignore_case_insensitive);
  // Errors of the global file are not reported: what parses applies.
  (void)builder.add(*path, RuleFileLinks::kFollow);
  auto built = std::move(builder).build();
  return built ? std::move(*built) : Gitignore::empty();
}

}  // namespace

struct Ignore::Inner {
  // The directory of the topmost matcher of the chain below the root's ancestors (the walk's
  // root), shared by every matcher below it. A matcher does not keep its own path: in a tree
  // thousands of levels deep, a path per level would cost memory quadratic in the depth.
  std::shared_ptr<const std::string> top_dir;
  Gitignore custom = Gitignore::empty();
  Gitignore ignore = Gitignore::empty();
  Gitignore git_ignore = Gitignore::empty();
  Gitignore git_exclude = Gitignore::empty();
  std::shared_ptr<Shared> shared;
  std::shared_ptr<const Inner> parent;
  // The nearest matcher above this one that holds rules or is one of the root's ancestors (kept
  // alive through `parent`): a match skips the levels without rule files in one step, so in a
  // deep tree it costs the levels with rules, not the depth.
  const Inner* rules_above = nullptr;
  std::shared_ptr<const std::string> absolute_base;  // canonical walk root, below add_parents
  bool is_absolute_parent = false;
  bool own_rules = false;       // one of the four matchers above holds a line
  bool ancestor_rules = false;  // some ancestor matcher of the chain holds rules

  // Freeing a chain as deep as the tree by one nested destructor call per level would run out of
  // stack in a hostile tree of many thousand nested directories. The outermost destructor on a
  // thread therefore releases the chain in a loop: a matcher freed inside that loop hands its
  // parent back to it instead of releasing it itself, so at most two destructors nest. Each step
  // is an ordinary shared_ptr release; no reference count is inspected, since another thread
  // sharing the rest of the chain may change it at any time.
  ~Inner() {
    thread_local std::shared_ptr<const Inner>* handed_back = nullptr;
    if (!parent) return;
    if (handed_back != nullptr) {
      *handed_back = std::move(parent);
      return;
    }
    std::shared_ptr<const Inner> slot;
    handed_back = &slot;
    std::shared_ptr<const Inner> next = std::move(parent);
    while (next) {
      next.reset();  // when this was the last reference, its parent is now in `slot`
      next = std::move(slot);
    }
    handed_back = nullptr;
  }

  bool has_own_rules() const {
    return !custom.is_empty() || !ignore.is_empty() || !git_ignore.is_empty() ||
           !git_exclude.is_empty();
  }
};

namespace {

// The matcher of directory `d` below `parent`, not yet shared.
std::pair<std::shared_ptr<Ignore::Inner>, std::optional<IgnoreError>> child_inner(
    const std::shared_ptr<const Ignore::Inner>& parent, std::string_view d,
    const std::function<bool(std::string_view)>& listed = {}) {
  auto present = [&](std::string_view name) { return !listed || listed(name); };
  const Shared& s = *parent->shared;
  bool ci = s.options.ignore_case_insensitive;
  auto child = std::make_shared<Ignore::Inner>();
  child->top_dir =
      parent->is_absolute_parent ? std::make_shared<const std::string>(d) : parent->top_dir;
  child->shared = parent->shared;
  child->parent = parent;
  child->rules_above =
      parent->own_rules || parent->is_absolute_parent ? parent.get() : parent->rules_above;
  child->absolute_base = parent->absolute_base;
  child->ancestor_rules = parent->ancestor_rules;
  PartialErrorBuilder errs;
  if (!s.custom_names.empty() && std::ranges::any_of(s.custom_names, present)) {
    auto [m, err] = cached_gitignore(s.rule_cache.get(), d, d, s.custom_names, ci);
    child->custom = std::move(m);
    errs.maybe_push(std::move(err));
  }
  if (s.options.ignore && present(".ignore")) {
    auto [m, err] = cached_gitignore(s.rule_cache.get(), d, d, {".ignore"}, ci);
    child->ignore = std::move(m);
    errs.maybe_push(std::move(err));
  }
  if (s.options.git_ignore && present(".gitignore")) {
    auto [m, err] = cached_gitignore(s.rule_cache.get(), d, d, {".gitignore"}, ci);
    child->git_ignore = std::move(m);
    errs.maybe_push(std::move(err));
  }
  if (s.options.git_exclude && present(".git")) {
    // "info/exclude" of the directory's ".git" directory; the Git directory may be a link.
    auto [m, err] = cached_gitignore(s.rule_cache.get(), d, base::join_path(d, ".git"),
                                     {"info/exclude"}, ci, RuleFileLinks::kFollow);
    child->git_exclude = std::move(m);
    errs.maybe_push(std::move(err));
  }
  child->own_rules = child->has_own_rules();
  return {std::move(child), std::move(errs).into_error_option()};
}

// The part of `path` below the directory `root` (both as the caller wrote them).
std::string_view below(std::string_view path, std::string_view root) {
  if (path.starts_with("./")) path.remove_prefix(2);
  if (root.starts_with("./")) root.remove_prefix(2);
  while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
  if (root.empty() || root == ".") return path;
  if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
    return path.substr(root.size() + 1);
  }
  if (root == "/" && path.starts_with('/')) return path.substr(1);
  return path;
}

}  // namespace

Ignore IgnoreBuilder::build() const {
  auto shared = std::make_shared<Shared>();
  shared->explicit_ignores = explicit_ignores;
  shared->custom_names = custom_ignore_filenames;
  shared->options = options;
  shared->rule_cache = rule_cache;
  if (options.git_global) shared->global = global_matcher(*this);
  shared->has_rules = options.ignore || options.git_global || options.git_ignore ||
                      options.git_exclude || !explicit_ignores.empty() ||
                      !custom_ignore_filenames.empty();
  auto inner = std::make_shared<Ignore::Inner>();
  inner->top_dir = std::make_shared<const std::string>(dir);
  inner->shared = std::move(shared);
  inner->is_absolute_parent = true;
  return Ignore(std::move(inner));
}

bool Ignore::is_root() const { return inner_->parent == nullptr; }

std::pair<Ignore, std::optional<IgnoreError>> Ignore::add_child(
    std::string_view dir, const std::function<bool(std::string_view)>& listed) const {
  auto [child, err] = child_inner(inner_, dir, listed);
  return {Ignore(std::move(child)), std::move(err)};
}

std::pair<Ignore, std::optional<IgnoreError>> Ignore::add_parents(std::string_view root) const {
  const IgnoreOptions& o = inner_->shared->options;
  if (!o.parents && !o.git_ignore && !o.git_exclude && !o.git_global) return {*this, std::nullopt};
  if (inner_->parent) base::internal_fault("Ignore::add_parents called on non-root matcher");
  char buf[PATH_MAX];
  std::string root_str(root);
  if (::realpath(root_str.c_str(), buf) == nullptr) return {*this, std::nullopt};
  auto canonical = std::make_shared<const std::string>(buf);
  // The ancestors of the canonical root, from "/" down to its parent.
  std::vector<std::string> ancestors;
  if (*canonical != "/") {
    ancestors.emplace_back("/");
    for (size_t pos = canonical->find('/', 1); pos != std::string::npos;
         pos = canonical->find('/', pos + 1)) {
      ancestors.push_back(canonical->substr(0, pos));
    }
  }
  Shared& shared = *inner_->shared;
  std::shared_ptr<const Inner> current = inner_;
  PartialErrorBuilder errs;
  for (const std::string& a : ancestors) {
    std::unique_lock lock(shared.compiled_mu);
    if (auto it = shared.compiled.find(a); it != shared.compiled.end()) {
      if (auto live = it->second.lock()) {
        current = std::move(live);
        continue;
      }
    }
    auto [child, err] = child_inner(current, a);
    errs.maybe_push(std::move(err));
    child->is_absolute_parent = true;
    child->absolute_base = canonical;
    child->ancestor_rules = current->ancestor_rules || child->own_rules;
    shared.compiled[a] = child;
    current = std::move(child);
  }
  if (current != inner_ && (!current->absolute_base || *current->absolute_base != *canonical)) {
    // The root's parent came from the cache, built for another root of this build. The matchers
    // below it see paths relative to the root they inherit from it: give them this one.
    auto copy = std::make_shared<Inner>(*current);
    copy->absolute_base = canonical;
    current = std::move(copy);
  }
  return {Ignore(std::move(current)), std::move(errs).into_error_option()};
}

Match Ignore::matched_ignore(std::string_view path, bool is_dir) const {
  Match custom = Match::none(), ig = Match::none(), git = Match::none(), ex = Match::none();
  auto consult = [&](const Inner& m, std::string_view p) {
    if (!m.own_rules) return;  // most directories have no rule files
    if (custom.is_none()) custom = m.custom.matched(p, is_dir);
    if (ig.is_none()) ig = m.ignore.matched(p, is_dir);
    if (git.is_none()) git = m.git_ignore.matched(p, is_dir);
    if (ex.is_none()) ex = m.git_exclude.matched(p, is_dir);
  };
  const Inner* node = inner_.get();
  while (node != nullptr && !node->is_absolute_parent) {
    consult(*node, path);
    node = node->rules_above;
  }
  const Shared& s = *inner_->shared;
  if (s.options.parents && inner_->absolute_base && inner_->ancestor_rules && node != nullptr) {
    // Ancestors see the path as git does: the canonical root joined with the part of the path
    // below the walk's root.
    std::string_view rel = below(path, *inner_->top_dir);
    std::string candidate = base::join_path(*inner_->absolute_base, rel);
    for (; node != nullptr; node = node->parent.get()) consult(*node, candidate);
  }
  Match global = s.global.matched(path, is_dir);
  Match expl = Match::none();
  for (auto it = s.explicit_ignores.rbegin(); it != s.explicit_ignores.rend(); ++it) {
    expl = it->matched(path, is_dir);
    if (!expl.is_none()) break;
  }
  return custom.or_else(ig).or_else(git).or_else(ex).or_else(global).or_else(expl);
}

Match Ignore::matched(std::string_view path, bool is_dir) const {
  if (path.starts_with("./")) path.remove_prefix(2);
  const Shared& s = *inner_->shared;
  Match whitelisted = Match::none();
  if (s.has_rules) {
    Match m = matched_ignore(path, is_dir);
    if (m.is_ignore()) return m;
    whitelisted = m;
  }
  if (whitelisted.is_none() && s.options.hidden) {
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.starts_with('.')) return Match::ignore(nullptr);
  }
  return whitelisted;
}

}  // namespace vorlan::ignore
