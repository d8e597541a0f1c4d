// Change detection of the snapshot writer: from the secondary index and the disk to a plan.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "src/base/thread.h"
#include "src/engine/snapshot_writer.h"
#include "src/scan/change_detection.h"
#include "src/scan/ignore_stack.h"
#include "src/storage/open_beneath.h"

namespace vorlan::engine {
namespace {

using scan::DiffEntry;
using scan::DiffReason;

// One change into the plan; an unreadable path only counts.
void add_diff(IngestionPlan& plan, DiffEntry entry) {
  switch (entry.reason.kind) {
    case DiffReason::Kind::kModified:
    case DiffReason::Kind::kAdded:
      plan.insert(std::move(entry.path), IngestAction::reuse_or_read(entry.reason.observation));
      return;
    case DiffReason::Kind::kRacilyClean:
      plan.insert(
          std::move(entry.path),
          IngestAction::read(static_cast<uint64_t>(entry.reason.observation.metadata.st_size)));
      return;
    case DiffReason::Kind::kRemoved:
      plan.insert(std::move(entry.path), IngestAction::remove());
      return;
    case DiffReason::Kind::kUnreadable:
      ++plan.paths_skipped;
      return;
  }
}

// The files below the directory `dir` (relative to the root, open at `fd`, which this takes
// over) that have no active index entry, as the discovery walk would find them: links are listed
// but never entered, ignored directories are not entered, `.git` components are skipped.
void collect_unindexed(int fd, const std::string& dir, const scan::IndexSlice& slice,
                       scan::IgnoreStack& rules, std::vector<RelPathBuf>& out) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  std::vector<std::string> subdirs;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string rel = dir + "/" + std::string(name);
    if (scan::is_git_dir_path(name)) continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) {
      subdirs.push_back(std::move(rel));
      continue;
    }
    auto [hit, pos] = slice.find_index(rel);
    if (hit && !slice.entries()[pos].removed()) continue;
    if (auto path = RelPathBuf::try_from_bstr(rel)) out.push_back(*std::move(path));
  }
  for (const std::string& sub : subdirs) {
    if (rules.parent_ignored(sub) != scan::ParentState::kPresent) continue;
    if (rules.path_ignored(sub, true)) continue;
    const std::string_view name = std::string_view(sub).substr(dir.size() + 1);
    const int child = ::openat(::dirfd(d), std::string(name).c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0) collect_unindexed(child, sub, slice, rules, out);
  }
  ::closedir(d);
}

}  // namespace

IngestionPlan SnapshotWriter::plan(const scan::ScanContext& context, const SnapshotMode& mode) {
  switch (mode.kind()) {
    case SnapshotMode::Kind::kStartup:
      return plan_startup(context);
    case SnapshotMode::Kind::kFull: {
      IngestionPlan plan(index_.index().entries().size());
      for (DiffEntry& e : index_.full_scan(context)) add_diff(plan, std::move(e));
      return plan;
    }
    case SnapshotMode::Kind::kIncremental:
      return plan_incremental(context, mode.changes());
  }
  return IngestionPlan();
}

IngestionPlan SnapshotWriter::plan_startup(const scan::ScanContext& context) {
  std::vector<DiffEntry> discovered;
  std::vector<std::pair<size_t, DiffReason>> changed;
  {
    base::ScopedThreads threads;
    threads.spawn("jor-snap-discover", [&] { discovered = index_.discover(context); });
    try {
      changed = scan::IndexSlice(index_).diff_with_clean(context);
    } catch (...) {
      threads.join();  // the index must not be read any more when we go
      base::internal_fault("parallel probe should not fail");
    }
    try {
      threads.join();
    } catch (...) {
      base::internal_fault("startup discovery worker should not panic");
    }
  }

  const auto& entries = index_.index().entries();
  std::vector<DiffEntry> diffs;
  std::vector<std::pair<RelPathBuf, uint64_t>> missing;
  size_t next = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const git::IndexEntry& e = entries[i];
    const bool has_change = next < changed.size() && changed[next].first == i;
    const std::string_view path = index_.index().path(e);
    if (e.removed() || scan::is_git_dir_path(path)) {
      if (has_change) ++next;
      continue;
    }
    auto rel = RelPathBuf::try_from_bstr(path);
    if (has_change) {
      if (rel) diffs.push_back(DiffEntry{.reason = std::move(changed[next].second), .path = *rel});
      ++next;
    } else if (rel && !shadow_.exists(e.id)) {
      missing.emplace_back(*std::move(rel), uint64_t{e.stat.size});
    }
  }

  // Blobs the index names and no store holds were lost (packs deleted while the program was
  // stopped, say): older versions that only the history names may have gone with them.
  if (!missing.empty() && history_check_due_ != nullptr) *history_check_due_ = true;
  IngestionPlan plan(diffs.size() + discovered.size() + missing.size());
  for (DiffEntry& d : diffs) add_diff(plan, std::move(d));
  for (DiffEntry& d : discovered) add_diff(plan, std::move(d));
  for (auto& [path, size] : missing) plan.insert(std::move(path), IngestAction::read(size));
  return plan;
}

IngestionPlan SnapshotWriter::plan_incremental(const scan::ScanContext& context,
                                               const PathSet& changes) {
  const scan::IndexSlice slice(index_);
  std::vector<RelPathBuf> below;  // paths under a changed path that is, or was, a directory
  scan::IgnoreStack rules(context.root, context.ignore_node);
  int root_fd = -1;
  for (const RelPathBuf& p : changes) {
    if (scan::is_git_dir_path(p.bytes())) continue;
    const std::string prefix = p.str() + "/";
    // The index holds the entries below `p` as one run, from the first path after "p/".
    for (size_t i = slice.find_index(prefix).second; i < slice.entries().size(); ++i) {
      const std::string_view path = slice.path(slice.entries()[i]);
      if (!path.starts_with(prefix)) break;
      if (slice.entries()[i].removed()) continue;
      if (auto rel = RelPathBuf::try_from_bstr(path); rel && !changes.contains(*rel)) {
        below.push_back(*std::move(rel));
      }
    }
    // A directory now (created, moved or copied in): its files the index does not hold yet.
    if (rules.parent_ignored(p.bytes()) != scan::ParentState::kPresent) continue;
    if (rules.path_ignored(p.bytes(), true)) continue;
    if (root_fd < 0) root_fd = ::open(context.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) continue;
    const int fd = storage::open_beneath(root_fd, p.bytes(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) continue;
    std::vector<RelPathBuf> found;
    collect_unindexed(fd, p.str(), slice, rules, found);
    for (RelPathBuf& f : found) {
      if (!changes.contains(f)) below.push_back(std::move(f));
    }
  }
  if (root_fd >= 0) ::close(root_fd);

  std::vector<RelPath> paths;
  paths.reserve(changes.size() + below.size());
  for (const RelPathBuf& p : changes) paths.push_back(p);
  for (const RelPathBuf& p : below) paths.push_back(p);
  IngestionPlan plan(paths.size());
  for (DiffEntry& e : slice.diff_paths(paths, context)) add_diff(plan, std::move(e));
  return plan;
}

}  // namespace vorlan::engine
