#include "src/storage/history.h"

#include <vector>

#include "src/git/tree.h"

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

std::unordered_set<git::ObjectId> collect_tree_closure(std::span<const git::ObjectId> roots,
                                                       const ObjectLookupFn& lookup) {
  // A subtree is any entry whose mode has 040000 within these bits; a gitlink is the whole type
  // 0160000 (whose bits here read 060000, so it is never taken for a subtree).
  constexpr uint32_t kDirBits = 070000;
  constexpr uint32_t kTypeMask = 0170000;
  std::unordered_set<git::ObjectId> closure;
  std::vector<git::ObjectId> stack(roots.begin(), roots.end());
  while (!stack.empty()) {
    const git::ObjectId id = stack.back();
    stack.pop_back();
    if (!closure.insert(id).second) continue;
    std::optional<LoadedObject> object = lookup(id);
    if (!object || object->kind != git::ObjectKind::kTree) continue;
    auto entries = git::parse_tree(object->bytes);
    if (!entries) continue;
    for (const git::TreeEntry& entry : *entries) {
      if ((entry.mode & kDirBits) == git::kModeTree) {
        stack.push_back(entry.id);
      } else if ((entry.mode & kTypeMask) != git::kModeGitlink) {
        closure.insert(entry.id);
      }
    }
  }
  return closure;
}

}  // namespace vorlan::storage
