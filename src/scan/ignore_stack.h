// IgnoreStack tests single paths of a working tree against its ignore rules without walking the
// tree: it keeps the matchers of the directories from the root down to the parent directory
// resolved last, so that consecutive paths of one directory (paths arrive mostly in index order)
// cost one comparison, and leaving a subtree pops only what is no longer an ancestor.
//
// A directory is tested against the rules of the directories above it, never against its own
// rule files; an ignored directory stops the descent and everything below it counts as ignored.
// Before a directory's matcher is pushed, the directory itself is examined without following
// links: when it is a symbolic link, a file, or gone, every path below it is missing. So nothing
// is ever read, or reported, through a link inside the tree. A directory that cannot be examined
// (no search permission above it, a name too long) is still entered, unexamined, with the
// directories below it: whatever lies there is unreadable unless the rules ignore it.
//
// Ownership: one thread. Each prober thread makes its own stack from the shared root node.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/scan/ignore_node.h"

namespace vorlan::scan {

// What the way down to a path's parent directory found.
enum class ParentState : uint8_t {
  kPresent,     // every directory on the way exists, is a directory and is not ignored
  kIgnored,     // a directory on the way is ignored
  kMissing,     // a directory on the way is gone, or is not a directory (a link, a file)
  kUnreadable,  // a directory on the way could not be examined; the top matcher is the parent's
};

class IgnoreStack {
 public:
  // `root` is the absolute path of the codebase root; `node` its matcher.
  IgnoreStack(std::string root, IgnoreNode node);

  // The matcher of the directory resolved last.
  const IgnoreNode& top() const;

  // Resolves the parent directory of `rel` (a path relative to the root), pushing the matchers of
  // the directories entered and reading their rule files.
  ParentState parent_ignored(std::string_view rel);

  // Whether `rel` itself is ignored by the matcher on top. Meaningful right after
  // parent_ignored(rel) gave kPresent or kUnreadable.
  bool path_ignored(std::string_view rel, bool is_dir);

 private:
  void set_abs(std::string_view rel);

  struct Entry {
    std::string dir;  // absolute
    IgnoreNode node;
    bool unreadable;  // the directory, or one above it, could not be examined
  };

  std::string root_;
  std::vector<Entry> entries_;
  std::string abs_buf_;
  std::string last_parent_;
  bool has_last_parent_ = false;
  ParentState last_parent_state_ = ParentState::kPresent;
};

}  // namespace vorlan::scan
