// ChangeBuffer is one codebase's list of pending changes: the distinct repository-relative paths
// reported changed since the last successful snapshot pass, and three flags that tell the next
// pass it cannot work path by path. It is bounded: one distinct path more than its capacity
// empties it and leaves only `buffer_overflowed`, after which the next pass scans the whole tree.
// A pass takes everything at its start (take()); a failed pass records its paths again, which
// also brings back the flags those paths set.
//
// Ownership: the codebase's Snapshotter, on its engine thread only; not thread-safe.
#pragma once

#include <cstdint>
#include <unordered_set>

#include "src/base/rel_path.h"

namespace vorlan::engine {

using PathSet = std::unordered_set<RelPathBuf>;

// What a pass takes out of the buffer: the paths and the flags as they were.
struct PendingChanges {
  PathSet paths;
  bool buffer_overflowed = false;
  bool ignore_source_changed = false;
  bool submodules_changed = false;
};

class ChangeBuffer {
 public:
  static constexpr std::string_view kQuokkaIgnoreName = ".quokkaignore";
  static constexpr std::string_view kGitIgnoreName = ".gitignore";
  static constexpr std::string_view kGitModulesPath = ".gitmodules";

  // `capacity`: the most paths held at once, 0 for no limit; room for all of them is reserved
  // now. `respect_git`: a changed ".gitignore" counts as an ignore-rule change.
  ChangeBuffer(uint64_t capacity, bool respect_git);

  // Notes a changed path. A file named ".quokkaignore" (or ".gitignore" with `respect_git`) in
  // any directory sets `ignore_source_changed`, the root's ".gitmodules" `submodules_changed`,
  // also while the buffer is overflowed; a duplicate is dropped.
  void record_canonical(RelPathBuf path);

  // Empties the buffer and sets `buffer_overflowed`, as one distinct path too many would: the
  // sender already knew there were too many.
  void overflow();

  // Moves the paths and flags out, leaving an empty buffer that collects again.
  PendingChanges take();

  size_t size() const { return paths_.size(); }
  bool buffer_overflowed() const { return buffer_overflowed_; }
  bool ignore_source_changed() const { return ignore_source_changed_; }
  bool submodules_changed() const { return submodules_changed_; }
  const PathSet& paths() const { return paths_; }

 private:
  PathSet paths_;
  uint64_t capacity_;
  bool buffer_overflowed_ = false;
  bool respect_git_;
  bool ignore_source_changed_ = false;
  bool submodules_changed_ = false;
};

}  // namespace vorlan::engine
