/*
 * Adapts one repository to the storage functions for ancestry, tree closures and upload packs.
 * Queries reach the repository through small callbacks, and a lookup that fails there is reported
 * as nothing, while pack building keeps its error result.
 */
#include "src/storage/shadow_repo_proxy.h"

#include <utility>

#include "src/storage/history.h"

namespace vorlan::storage {

bool ShadowRepoProxy::is_ancestor(const git::ObjectId& ancestor, const git::ObjectId& descendant) {
  // The qualifier is needed: unqualified, the name would find this member and not the namespace
  // function.
  return storage::is_ancestor(ancestor, descendant,
                              [this](const git::ObjectId& id) { return repo_.first_parent(id); });
}

std::optional<git::ObjectId> ShadowRepoProxy::commit_tree(const git::ObjectId& commit) {
  auto tree = repo_.get_commit_tree_id(commit);
  // The error is dropped here, so a missing object and a non-commit look alike to callers.
  if (!tree) return std::nullopt;
  return *tree;
}

std::unordered_set<git::ObjectId> ShadowRepoProxy::collect_tree_closure(
    std::span<const git::ObjectId> roots) {
  return collect_tree_closure(roots, {});
}

std::unordered_set<git::ObjectId> ShadowRepoProxy::collect_tree_closure(
    std::span<const git::ObjectId> roots, const std::unordered_set<git::ObjectId>& closed) {
  return storage::collect_tree_closure(
      roots, [this, &closed](const git::ObjectId& id) -> std::optional<LoadedObject> {
        // Tested before the lookup, so a closed tree is never read.
        if (closed.contains(id)) return std::nullopt;
        auto found = repo_.objects().find(id);
        if (!found || !*found) return std::nullopt;
        return LoadedObject{(*found)->kind, std::move((*found)->bytes)};
      });
}

Result<std::optional<UploadPack>, base::PackBuildError> ShadowRepoProxy::write_upload_pack(
    const std::string& target_dir, std::unordered_set<git::ObjectId> ids) {
  return storage::write_upload_pack(repo_, target_dir, std::move(ids));
}

}  // namespace vorlan::storage
