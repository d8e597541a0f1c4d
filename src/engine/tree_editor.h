// TreeEditor changes a snapshot tree path by path and writes the result into a shadow
// repository's object store. Subtrees are read only when an edit enters them; writing stores,
// bottom-up, just the directories some edit touched (children before parents), each once, so a
// pass that changes ten files in a tree of a hundred thousand writes about ten small trees.
//
// Edits: remove() deletes a path with everything below it (a path not in the tree, or one that
// runs through a file, changes nothing); remove_file() deletes it only when it is not a directory
// (the removal of an index entry, which names a file: a directory standing there now holds the
// entries of other paths, which go by removals of their own); upsert() sets a path's entry,
// replacing whatever stood there and creating (or turning files into) the directories on the way.
// Writing leaves out entries whose id is all zero, and removes a touched directory left empty from
// its parent; the root is always written, also empty.
//
// build_full_tree() is the other way in: the whole tree from a list of entries sorted by path
// bytes, in one pass with one open directory per level.
//
// Ownership: one caller (the engine thread); borrows the object store for its lifetime.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.h"
#include "src/engine/tree_cache.h"
#include "src/git/object_id.h"
#include "src/git/tree.h"
#include "src/storage/shadow_objects.h"

namespace vorlan::engine {

// One path to set: a full "/"-separated path (borrowed: it views the secondary index's path
// bytes, which stay put while a tree is built), its object id and its tree entry mode (one of
// 040000, 0100644, 0100755, 0120000, 0160000).
struct TreeUpsert {
  std::string_view path;
  git::ObjectId id;
  uint32_t mode = 0;
};

// Whether a secondary-index mode makes a tree entry (the five modes above).
bool is_tree_entry_mode(uint32_t mode);

class TreeEditor {
 public:
  // Starts from the root tree `root_entries` (decoded by the caller), or from an empty root.
  // With `cache`, subtrees are looked for there before the store, and every tree read or written
  // is offered to it.
  TreeEditor(storage::ShadowObjects& objects, std::vector<git::TreeEntry> root_entries = {},
             TreeCache* cache = nullptr);
  TreeEditor(TreeEditor&&) noexcept;
  ~TreeEditor();

  // A subtree that cannot be read is ObjectError::TreeEdit.
  Result<void> remove(std::string_view path);
  Result<void> remove_file(std::string_view path);
  Result<void> upsert(const TreeUpsert& upsert);

  // Stores every touched directory; returns the root's id. ObjectError::Serialize for a tree
  // that cannot be encoded, or the store's error.
  Result<git::ObjectId> write();

 private:
  struct Dir;
  Result<void> remove_path(std::string_view path, bool directories);
  storage::ShadowObjects& objects_;
  TreeCache* cache_;
  std::unique_ptr<Dir> root_;
};

// The root tree id of `entries` (sorted bytewise by path, as an index keeps them), every
// directory stored. A path given twice, or a file where another entry needs a directory, keeps
// the later entry.
Result<git::ObjectId> build_full_tree(storage::ShadowObjects& objects,
                                      std::span<const TreeUpsert> entries);

}  // namespace vorlan::engine
