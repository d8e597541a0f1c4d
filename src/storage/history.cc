#include "src/storage/history.h"

namespace vorlan::storage {

bool is_ancestor(const git::ObjectId& ancestor, const git::ObjectId& descendant,
                 const FirstParentFn& first_parent) {
  git::ObjectId current = descendant;
  for (size_t steps = 0;; ++steps) {
    if (current == ancestor) return true;
    if (steps == kAncestorStepBudget) return false;
    std::optional<git::ObjectId> parent = first_parent(current);
    if (!parent) return false;
    current = *parent;
  }
}

}  // namespace vorlan::storage
