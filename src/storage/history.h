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

}  // namespace vorlan::storage
