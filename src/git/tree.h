// Git tree objects: encoding a list of entries in Git's tree order and parsing tree bytes back.
// Git orders entries by name bytes, comparing a subtree's name as if it ended with "/"; an entry
// is "<octal mode> <name>\0<20-byte id>".
//
// Value types and free functions; safe to use from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/cause.h"
#include "src/base/result.h"
#include "src/git/object_id.h"

namespace vorlan::git {

// The modes Git writes into trees.
inline constexpr uint32_t kModeTree = 040000;
inline constexpr uint32_t kModeBlob = 0100644;
inline constexpr uint32_t kModeExecutable = 0100755;
inline constexpr uint32_t kModeSymlink = 0120000;
inline constexpr uint32_t kModeGitlink = 0160000;

struct TreeEntry {
  uint32_t mode = 0;
  std::string name;  // one path component: not empty, no "/" and no NUL byte
  ObjectId id;

  bool is_tree() const { return mode == kModeTree; }
  bool operator==(const TreeEntry&) const = default;
};

// A tree entry whose name is borrowed from its caller.
struct TreeEntryView {
  uint32_t mode = 0;
  std::string_view name;
  ObjectId id;

  bool is_tree() const { return mode == kModeTree; }
};

// Git's tree order: true when `a` sorts before `b`.
bool tree_order_less(const TreeEntry& a, const TreeEntry& b);

// The bytes of a tree holding `entries`, sorted into Git's order first. Entries must have
// valid names and distinct names (a caller's fault otherwise: an internal fault).
std::string encode_tree(std::vector<TreeEntry> entries);
// The same for borrowed names; `entries` is put in Git's order in place.
std::string encode_tree_views(std::span<TreeEntryView> entries);

// The entries of tree bytes, in their stored order; malformed bytes are an error.
Result<std::vector<TreeEntry>, base::CausePtr> parse_tree(std::string_view bytes);

}  // namespace vorlan::git
