#include "src/engine/snapshot_command.h"

#include <utility>

#include "src/base/rel_path.h"
#include "src/engine/change_buffer.h"

namespace vorlan::engine {
namespace {

using ChangedPaths = SnapshotCommand::ChangedPaths;

// Which flag a path sets: 0 none, 1 ".quokkaignore", 2 ".gitignore", 3 ".gitmodules".
int flag_kind(std::string_view path) {
  if (path == ChangeBuffer::kGitModulesPath) return 3;
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == ChangeBuffer::kQuokkaIgnoreName) return 1;
  if (name == ChangeBuffer::kGitIgnoreName) return 2;
  return 0;
}

// Keeps `path` in an overflow marker when it is a valid path that sets a flag no kept path sets
// yet: a marker holds at most one path per flag.
void keep_in_marker(ChangedPaths& marker, std::string&& path) {
  const int kind = flag_kind(path);
  if (kind == 0 || !RelPathBuf::validate(path)) return;
  for (const std::string& kept : marker.paths) {
    if (flag_kind(kept) == kind) return;
  }
  marker.paths.push_back(std::move(path));
}

void make_marker(ChangedPaths& batch) {
  std::vector<std::string> paths = std::move(batch.paths);
  batch.paths.clear();
  batch.seen.reset();
  batch.overflowed = true;
  for (std::string& path : paths) keep_in_marker(batch, std::move(path));
}

}  // namespace

bool sets_buffer_flag(std::string_view path) { return flag_kind(path) != 0; }

void merge_batches(ChangedPaths& into, ChangedPaths&& more, uint64_t capacity) {
  if (more.overflowed && !into.overflowed) make_marker(into);
  if (into.overflowed) {
    for (std::string& path : more.paths) keep_in_marker(into, std::move(path));
    return;
  }
  if (!into.seen) {
    into.seen = std::make_unique<std::unordered_set<std::string>>();
    // Duplicates inside the first batch are kept: it was queued as sent.
    into.seen->insert(into.paths.begin(), into.paths.end());
  }
  for (size_t i = 0; i < more.paths.size(); ++i) {
    std::string& path = more.paths[i];
    if (!into.seen->insert(path).second) continue;
    into.paths.push_back(std::move(path));
    if (capacity != 0 && into.seen->size() > capacity) {
      make_marker(into);
      for (++i; i < more.paths.size(); ++i) keep_in_marker(into, std::move(more.paths[i]));
      return;
    }
  }
}

}  // namespace vorlan::engine
