// IgnoreStack tests single paths of a working tree against its ignore rules without walking the
// tree: it keeps the matchers of the directories from the root down to the parent directory
// resolved last, so that consecutive paths of one directory (paths arrive mostly in index order)
// cost one comparison, and leaving a subtree pops only what is no longer an ancestor.
//
// A directory is tested against the rules of the directories above it, never against its own
// rule files; an ignored directory stops the descent and everything below it counts as ignored.
// Before a directory's matcher is pushed, the directory is opened from its parent's descriptor
// without following links: when it is a symbolic link, a file, or gone, every path below it is
// missing. So nothing is ever read, or reported, through a link inside the tree, and the status
// of a path is taken relative to its parent's descriptor (`locate`), which spares the system the
// walk from "/" that an absolute path costs. A directory that cannot be examined (no search
// permission above it, a name too long) is still entered, unexamined, with the directories below
// it: whatever lies there is unreadable unless the rules ignore it.
//
// A directory held open answers for the directory that was at its path when it was opened. A
// miss found through descriptors opened for an earlier path stands only when they are all still
// in place; otherwise the stack opens every directory again and looks once more, so a directory
// removed or moved away and another made, or a link put in its place, is seen as it is now. A
// path found through a directory moved away since is still reported, as it was there.
//
// The stack holds one descriptor per entry: the root and the directories down to the parent
// resolved last; entries popped close theirs. Out of descriptors, a directory is examined by its
// path from the nearest one open instead.
//
// Ownership: one thread. Each prober thread makes its own stack from the shared root node.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/unique_fd.h"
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
  // `root` is the absolute path of the codebase root; `node` its matcher. Nothing is opened
  // before the first parent_ignored.
  IgnoreStack(std::string root, IgnoreNode node);

  // The matcher of the directory resolved last.
  const IgnoreNode& top() const;

  // Resolves the parent directory of `rel` (a path relative to the root), pushing the matchers of
  // the directories entered and reading their rule files.
  ParentState parent_ignored(std::string_view rel);

  // Whether `rel` itself is ignored by the matcher on top. Meaningful right after
  // parent_ignored(rel) gave kPresent or kUnreadable.
  bool path_ignored(std::string_view rel, bool is_dir);

  // Where a status call of `rel` itself goes: a directory descriptor (AT_FDCWD when even the root
  // could not be opened) and the path relative to it (its last component, unless descriptors ran
  // out), valid until the next call. Meaningful right after parent_ignored(rel) gave kPresent.
  struct Location {
    int dir_fd;
    const char* path;
  };
  Location locate(std::string_view rel);

  // Whether the directories held open are still the ones at their paths, so that a miss found
  // through them stands: at once when the last parent_ignored opened them all, else by comparing
  // each with what its parent holds under its name now (two status calls a directory).
  bool in_place();

  // Closes every directory, the root's too; the next parent_ignored opens them again and reads
  // their rule files anew.
  void reopen();

 private:
  // How a directory of the stack is reached.
  struct Handle {
    base::UniqueFd fd;   // the directory itself, when it could be opened
    int anchor_fd = -1;  // `fd`, or the nearest open one above it (AT_FDCWD: none)
    std::string anchor;  // the directory's path relative to `anchor_fd`; empty when it is `fd`
  };

  struct Entry {
    std::string dir;  // absolute
    IgnoreNode node;
    bool unreadable;  // the directory, or one above it, could not be examined
    Handle handle;    // unused when `unreadable`
  };

  // Opens the root's descriptor; without one, the root is reached by its absolute path.
  void open_root();
  ParentState resolve(std::string_view parent);
  // Examines the directory `name` of the top entry, without following a link, and fills in
  // `out` when it is one.
  ParentState examine_dir(std::string_view name, Handle& out);
  void set_abs(std::string_view rel);

  std::string root_;
  std::vector<Entry> entries_;
  bool root_open_ = false;
  bool fresh_ = false;
  std::string abs_buf_;
  std::string loc_buf_;
  std::string last_parent_;  // relative to the root
  bool has_last_parent_ = false;
  ParentState last_parent_state_ = ParentState::kPresent;
};

}  // namespace vorlan::scan
