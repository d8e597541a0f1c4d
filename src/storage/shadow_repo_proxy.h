// ShadowRepoProxy is the view of one codebase's ShadowRepo that the upload jobs use: whether one
// commit lies on another's first-parent line, a commit's tree, the objects reachable from trees,
// the building of the pack of a set of objects that goes up to the backend, and the one reference
// edit of the registration mark. Nothing else moves a reference or changes the repository; the
// upload pack is written only into the target directory.
//
// Ownership: made by the engine for the length of one job on the codebase's engine thread; it
// borrows the repository and must not outlive it. Not thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <unordered_set>

#include "src/base/result.h"
#include "src/git/object_id.h"
#include "src/storage/shadow_repo.h"
#include "src/storage/upload_pack.h"

namespace vorlan::storage {

class ShadowRepoProxy {
 public:
  explicit ShadowRepoProxy(ShadowRepo& repo) : repo_(repo) {}

  // The shadow repository's directory (<storage root>/codebases/<codebase UUID>).
  const std::string& shadow_dir() const { return repo_.shadow_dir(); }

  // The one reference edit of the upload jobs: `name` set to `new_id` without a previous-value
  // condition; see ShadowRepo::set_ref.
  Result<void> set_ref(std::string_view name, const git::ObjectId& new_id) {
    return repo_.set_ref(name, new_id);
  }

  // Whether `ancestor` is `descendant` or one of its first 10,000 first-parent ancestors.
  bool is_ancestor(const git::ObjectId& ancestor, const git::ObjectId& descendant);

  // The tree of a commit; nothing for anything that is not a readable commit.
  std::optional<git::ObjectId> commit_tree(const git::ObjectId& commit);

  // The roots, the trees reachable from them and their entries (gitlinks aside), looked up in the
  // repository's own objects only.
  std::unordered_set<git::ObjectId> collect_tree_closure(std::span<const git::ObjectId> roots);
  // The same, without loading the trees of `closed` (a set that holds the closure of each of its
  // trees, such as an earlier result): such a tree contributes its own id only.
  std::unordered_set<git::ObjectId> collect_tree_closure(
      std::span<const git::ObjectId> roots, const std::unordered_set<git::ObjectId>& closed);

  // One pack of `ids` in `target_dir`, blobs of the outside object directories (the user's
  // repository, its submodules, the blob store) included; see storage::write_upload_pack.
  Result<std::optional<UploadPack>, base::PackBuildError> write_upload_pack(
      const std::string& target_dir, std::unordered_set<git::ObjectId> ids);

 private:
  ShadowRepo& repo_;
};

}  // namespace vorlan::storage
