// First-parent history and tree closures of a repository, as pure walks over lookups that the
// caller supplies: ShadowRepoProxy runs them over the shadow repository's object access. Lookups
// only find or not find, so these walks never fail: a failed lookup reads as the end of the line
// or as an object without children.
//
// Free functions; safe from any thread as long as the lookups are.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>

#include "src/git/object_id.h"

namespace vorlan::storage {

// How many first-parent steps is_ancestor takes at most before it gives up.
inline constexpr size_t kAncestorStepBudget = 10'000;

// The first parent of a commit; nothing for a root commit and for anything unreadable.
using FirstParentFn = std::function<std::optional<git::ObjectId>(const git::ObjectId&)>;

// Whether `ancestor` lies on the first-parent line of `descendant` (a commit is its own
// ancestor). The descendant and at most kAncestorStepBudget of its first-parent ancestors are
// compared; a longer line reads as false.
bool is_ancestor(const git::ObjectId& ancestor, const git::ObjectId& descendant,
                 const FirstParentFn& first_parent);

// An object read by id: its kind and bytes; nothing when it is missing or cannot be read.
struct LoadedObject {
  git::ObjectKind kind;
  std::string bytes;
};
using ObjectLookupFn = std::function<std::optional<LoadedObject>(const git::ObjectId&)>;

// The roots, every tree reachable from them, and the ids of every entry of those trees except
// gitlinks: a submodule's commit is an object of another repository, never one of ours. Only
// trees are loaded, each once; a root or subtree that is missing, unreadable, not a tree or does
// not parse contributes its own id alone.
std::unordered_set<git::ObjectId> collect_tree_closure(std::span<const git::ObjectId> roots,
                                                       const ObjectLookupFn& lookup);

}  // namespace vorlan::storage
