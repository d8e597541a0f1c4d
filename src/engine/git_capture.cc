#include "src/engine/git_capture.h"

#include <unordered_set>
#include <vector>

#include "src/scan/change_detection.h"
#include "src/storage/content_transform.h"
#include "src/storage/git_dir_capture.h"

namespace vorlan::engine {
namespace {

bool is_dot_git(std::string_view component) {
  if (component.size() != 4 || component[0] != '.') return false;
  for (size_t i = 1; i < 4; ++i) {
    char c = component[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "git"[i - 1]) return false;
  }
  return true;
}

// Whether an index entry's path must leave the snapshot: it has a ".git" component (ASCII case
// ignored) that is not the first one of a path this pass captured.
bool stale_git_path(std::string_view path, const std::unordered_set<std::string_view>& captured) {
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view component = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (is_dot_git(component)) return start != 0 || !captured.contains(path);
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

void plan_git_dir_capture(SnapshotWriter& writer, SnapshotMode::Kind mode, IngestionPlan& plan) {
  storage::ShadowRepo& shadow = writer.shadow();
  const scan::IndexSlice slice(writer.secondary_index());
  const std::optional<uint32_t> index_mtime = slice.index_mtime_secs();

  std::vector<storage::GitDirEntry> listed = storage::enumerate_git_dir(shadow.work_tree());
  std::unordered_set<std::string_view> captured;
  captured.reserve(listed.size());
  for (const storage::GitDirEntry& entry : listed) {
    captured.insert(entry.path.bytes());
    auto [found, position] = slice.find_index(entry.path.bytes());
    const git::IndexEntry* known = found ? &slice.entries()[position] : nullptr;
    const bool unchanged = known && !known->removed() && known->stat == entry.stat &&
                           (!index_mtime || entry.stat.mtime_secs < *index_mtime);
    const scan::Observation seen{.metadata = entry.metadata, .stat = entry.stat};
    if (unchanged) {
      if (mode != SnapshotMode::Kind::kStartup) continue;
      // At start-up the configuration is sanitised again (the rules may have changed since), and
      // a file whose blob went missing is read again.
      if (!storage::lookup_transform(entry.path.bytes()) && shadow.exists(known->id)) continue;
    }
    plan.insert(entry.path, IngestAction::reuse_or_read(seen));
  }

  for (const auto& [index_entry, path] : slice.active_entries_with_paths()) {
    if (!stale_git_path(path, captured)) continue;
    auto rel = RelPathBuf::try_from_bstr(path);
    if (rel) plan.insert(std::move(*rel), IngestAction::remove());
  }
}

}  // namespace vorlan::engine
