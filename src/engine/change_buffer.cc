/*
 * Collects distinct changed paths up to a limit and notes rule-file changes ahead of that limit,
 * so the flags stay current even after the paths are given up; taking resets both.
 */
#include "src/engine/change_buffer.h"

namespace vorlan::engine {

ChangeBuffer::ChangeBuffer(uint64_t capacity, bool respect_git)
    : capacity_(capacity), respect_git_(respect_git) {
  if (capacity_ != 0) paths_.reserve(capacity_);
}

void ChangeBuffer::record_canonical(RelPathBuf path) {
  std::string_view bytes = path.bytes();
  if (!ignore_source_changed_) {
    size_t slash = bytes.rfind('/');
    std::string_view name = slash == std::string_view::npos ? bytes : bytes.substr(slash + 1);
    if (name == kQuokkaIgnoreName || (respect_git_ && name == kGitIgnoreName)) {
      ignore_source_changed_ = true;
    }
  }
  if (!submodules_changed_ && bytes == kGitModulesPath) submodules_changed_ = true;
  if (buffer_overflowed_) return;
  // Checked before the capacity: with 3 of 3 paths held, a repeated one returns here, while a new
  // one falls through and empties the set.
  if (!paths_.empty() && paths_.contains(path)) return;
  if (capacity_ == 0 || paths_.size() < capacity_) {
    paths_.insert(std::move(path));
    return;
  }
  // One distinct path too many: the paths are no longer worth keeping, the next pass scans all.
  buffer_overflowed_ = true;
  paths_.clear();
}

void ChangeBuffer::overflow() {
  buffer_overflowed_ = true;
  paths_.clear();
}

PendingChanges ChangeBuffer::take() {
  PendingChanges out{.paths = std::move(paths_),
                     .buffer_overflowed = buffer_overflowed_,
                     .ignore_source_changed = ignore_source_changed_,
                     .submodules_changed = submodules_changed_};
  // A moved-from set has unspecified contents, so a fresh one replaces it; the constructor's
  // reservation is not made again.
  paths_ = PathSet();
  buffer_overflowed_ = false;
  ignore_source_changed_ = false;
  submodules_changed_ = false;
  return out;
}

}  // namespace vorlan::engine
