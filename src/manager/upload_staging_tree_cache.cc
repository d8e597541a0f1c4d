#include "src/manager/upload_staging_tree_cache.h"

#include <cstdint>
#include <utility>

#include "src/git/tree.h"

namespace vorlan::manager {
namespace {

// What keeping a tree costs: its ids, the map's node (key, value and the node's own links) and
// the bucket that points at it.
size_t cost_of(const StagingTreeCache::Tree& tree) {
  constexpr size_t kNode =
      sizeof(std::pair<const git::ObjectId, StagingTreeCache::Tree>) + 3 * sizeof(void*);
  return kNode + (tree.subtrees.capacity() + tree.others.capacity()) * sizeof(git::ObjectId);
}

}  // namespace

void StagingTreeCache::clear() {
  current_.clear();
  previous_.clear();
  bytes_ = 0;
}

void StagingTreeCache::start_pass() {
  // The last staging's end_pass() emptied previous_: every node held moves over.
  previous_.merge(current_);
}

void StagingTreeCache::end_pass() {
  for (const auto& [id, tree] : previous_) bytes_ -= cost_of(tree);
  previous_.clear();
}

const StagingTreeCache::Tree* StagingTreeCache::find(storage::ShadowRepo& repo,
                                                     const git::ObjectId& id) {
  if (repo.shadow_dir() != repo_dir_) {
    clear();
    repo_dir_ = repo.shadow_dir();
  }
  if (auto it = current_.find(id); it != current_.end()) return &it->second;
  if (auto it = previous_.find(id); it != previous_.end()) {
    // The node moves over whole: its bytes stay where they are and are counted once.
    return &current_.insert(previous_.extract(it)).position->second;
  }

  auto found = repo.objects().find(id);
  if (!found || !*found || (*found)->kind != git::ObjectKind::kTree) return nullptr;
  auto entries = git::parse_tree((*found)->bytes);
  if (!entries) return nullptr;
  // A subtree is any entry whose mode has 040000 within these bits; a gitlink is the whole
  // type 0160000 (whose bits here read 060000, so it is never taken for a subtree).
  constexpr uint32_t kDirBits = 070000;
  constexpr uint32_t kTypeMask = 0170000;
  auto is_subtree = [](const git::TreeEntry& e) { return (e.mode & kDirBits) == git::kModeTree; };
  auto is_gitlink = [](const git::TreeEntry& e) {
    return (e.mode & kTypeMask) == git::kModeGitlink;
  };
  size_t subtrees = 0, others = 0;
  for (const git::TreeEntry& e : *entries) {
    if (is_subtree(e)) {
      ++subtrees;
    } else if (!is_gitlink(e)) {
      ++others;
    }
  }
  Tree tree;
  tree.subtrees.reserve(subtrees);
  tree.others.reserve(others);
  for (const git::TreeEntry& e : *entries) {
    if (is_subtree(e)) {
      tree.subtrees.push_back(e.id);
    } else if (!is_gitlink(e)) {
      tree.others.push_back(e.id);
    }
  }
  const size_t cost = cost_of(tree);
  if (bytes_ + cost > budget_) {
    spare_ = std::move(tree);
    return &spare_;
  }
  bytes_ += cost;
  return &current_.emplace(id, std::move(tree)).first->second;
}

}  // namespace vorlan::manager
