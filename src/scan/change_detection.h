// Change detection: which paths of a working tree differ from an index (the engine's secondary
// index), found by comparing stat data alone; no file is read. An IndexSlice is a read-only view of
// an index (its entries in index order, the bytes of their paths, the index file's modification
// second) and offers:
// - diff: every active entry against the disk;
// - diff_paths: only the given paths (those a file watcher reported); a path without an active
//   entry that is a file now is added;
// - diff_with_clean: every active entry, answered as (entry position, reason) in index order;
// - discover / discover_paths: a parallel walk of the tree under the ignore rules that finds the
//   files the index does not hold.
// An entry flagged IndexEntry::kRemove counts as absent everywhere. A path with a Git-directory
// component (".git" in any letter case, at any depth) is never reported.
//
// Stat comparison: equal when modification seconds, status-change seconds, inode, user id, group
// id and size are equal (nanoseconds and device are not compared). The permission bits count only
// as far as Git records them: an entry whose mode is that of a file or link says modified when the
// file's own Git mode (link, executable, plain file) differs, since a chmod within the second the
// entry was taken leaves every stat field alike while Git sees the change. Equal data prove nothing
// for a file modified in or after the second the index file was written: such a file is racily
// clean and must be read. Without a known index time that rule is off.
//
// Large diffs run on a bounded pool of workers (the calling thread and named helper threads, at
// most max(8, 2 x cores) in all) that take chunks of 500 consecutive entries (or sorted paths) from
// an atomic counter, each worker with its own PathProber reused from chunk to chunk; a helper that
// cannot be started only leaves the chunks to the others. The results come out in index order
// (path order for diff_paths) whatever the thread timing.
//
// Ownership: an IndexSlice borrows the index it views, which must outlive it and stay unchanged
// while it is used. Every operation is const and may run from several threads at once (a diff and
// a discovery side by side); each creates and joins its own threads before it returns.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/base/rel_path.h"
#include "src/git/index_file.h"
#include "src/scan/path_probe.h"
#include "src/scan/path_prober.h"
#include "src/scan/scan_context.h"
#include "src/scan/secondary_index.h"

namespace vorlan::scan {

// Entries (or paths) per unit of parallel work.
inline constexpr size_t kDiffChunkSize = 500;
// Walking threads of a discovery: the available cores, at most kMaxWalkThreads;
// kFallbackWalkThreads when the core count is unknown.
inline constexpr size_t kMaxWalkThreads = 8;
inline constexpr size_t kFallbackWalkThreads = 2;

// Why a path is reported. The numbers fix the order of the kinds.
struct DiffReason {
  enum class Kind : uint8_t {
    kModified = 0,     // the stat data differ from the entry's
    kAdded = 1,        // a regular file or symbolic link at a path without an active entry
    kRacilyClean = 2,  // equal stat data, but modified in or after the index file's second
    kRemoved = 3,      // the entry's path is now a directory, ignored, or missing
    kUnreadable = 4,   // the path could not be examined, or is a special file
  };

  Kind kind = Kind::kRemoved;
  Observation observation;  // for kModified, kAdded and kRacilyClean only

  static DiffReason with(Kind kind, const Observation& observation) {
    return DiffReason{.kind = kind, .observation = observation};
  }
  static DiffReason removed() { return DiffReason{.kind = Kind::kRemoved}; }
  static DiffReason unreadable() { return DiffReason{.kind = Kind::kUnreadable}; }
  bool has_observation() const { return kind <= Kind::kRacilyClean; }
};

// One change.
struct DiffEntry {
  DiffReason reason;
  RelPathBuf path;
};

// Whether `path` has a component of exactly ".git", ASCII letters compared without case (".GIT",
// "sub/.Git/x"; not ".gitignore", not "x.git").
bool is_git_dir_path(std::string_view path);

// The six-field comparison above.
bool stat_matches(const StatData& recorded, const StatData& observed);

// Whether a blob entry was smudged when it was recorded: its file's modification or status-change
// time was not earlier than the second in which the recording pass began, so a rewrite after the
// read could have left the stat data as they were (the status-change time too: a writer cannot set
// it, but one that restores the modification time moves it only within its second). Its size is
// then stored as 0 (as Git does), and a size of 0 vouches only for the empty blob: such an entry
// is never clean, whatever the disk says, until it is read again.
bool smudged(const git::IndexEntry& entry);

// Whether an entry of this mode names a blob read from a file: a regular file, executable or
// not, or a symbolic link.
bool is_blob_mode(uint32_t mode);

// Smudges `stat`, the stat data of an entry of `mode` recorded by a pass that began in the second
// `pass_started_secs`, when it is a blob entry whose modification or status-change time is not
// earlier than that second.
void smudge_if_racy(uint32_t mode, StatData& stat, uint32_t pass_started_secs);

// The mode Git records for a file with this status: 0120000 for a symbolic link, 0100755 for a
// regular file with the owner-execute bit, 0100644 for anything else.
uint32_t blob_mode(const struct stat& metadata);

// How many workers a parallel diff of `chunks` chunks uses: the chunk count, at most
// max(8, 2 x available cores).
size_t diff_workers(size_t chunks);

class IndexSlice {
 public:
  IndexSlice(std::span<const git::IndexEntry> entries, std::string_view path_bytes,
             std::optional<uint32_t> index_mtime_secs)
      : entries_(entries), path_bytes_(path_bytes), index_mtime_secs_(index_mtime_secs) {}
  IndexSlice(const git::IndexFile& index, std::optional<uint32_t> index_mtime_secs)
      : IndexSlice(index.entries(), index.path_bytes(), index_mtime_secs) {}
  explicit IndexSlice(const SecondaryIndex& index)
      : IndexSlice(index.index(), index.index_mtime_secs()) {}

  std::span<const git::IndexEntry> entries() const { return entries_; }
  std::optional<uint32_t> index_mtime_secs() const { return index_mtime_secs_; }
  std::string_view path(const git::IndexEntry& e) const {
    return path_bytes_.substr(e.path_start, e.path_len);
  }

  // Every active entry against the disk, in index order.
  std::vector<DiffEntry> diff(const ScanContext& context) const;

  // Every active entry that differs from the disk, as (position, reason), in position order.
  std::vector<std::pair<size_t, DiffReason>> diff_with_clean(const ScanContext& context) const;

  // The per-range step of the two above, on the caller's thread with the caller's prober: for
  // each active entry at positions [first, first + count) that differs from the disk, in position
  // order, the result of `make(position, path, reason)`.
  template <typename Make>
  auto diff_inner(size_t first, size_t count, PathProber& prober, const Make& make) const
      -> std::vector<std::invoke_result_t<const Make&, size_t, RelPath, DiffReason>>;

  // Only `paths` (in any order, duplicates allowed): an active entry is classified as in diff; a
  // path without one that is a regular file or symbolic link now is kAdded; anything else at such a
  // path gives nothing. Results in path byte order.
  std::vector<DiffEntry> diff_paths(std::span<const RelPath> paths,
                                    const ScanContext& context) const;

  // The per-slice step of the above, on the caller's thread with the caller's prober, in the order
  // given.
  std::vector<DiffEntry> diff_paths(PathProber& prober, std::span<const RelPath> paths) const;

  // The files under the root, by a parallel walk under the ignore rules (links are not followed,
  // ignored directories are not entered), that have no active entry: each regular file or symbolic
  // link as kAdded with its observation. In no defined order.
  std::vector<DiffEntry> discover(const ScanContext& context) const;

  // Like discover, but every non-directory the walk lists (special files too) and without a status
  // call.
  std::vector<RelPathBuf> discover_paths(const ScanContext& context) const;

  // The walk of the two above: `per_file(absolute path, relative path)` for every non-directory
  // the walk lists that has no active entry and is no Git-directory path; what it gives (an
  // optional value) is collected, in no defined order. `per_file` is called from the walking
  // threads at once.
  template <typename PerFile>
  auto discover_inner(const ScanContext& context, const PerFile& per_file) const -> std::vector<
      typename std::invoke_result_t<const PerFile&, const std::string&, RelPathBuf>::value_type>;

  // Binary search by path bytes (unsigned, a proper prefix first), whatever kRemove says: (true,
  // position of the last entry with that path) or (false, position of the first entry after it).
  std::pair<bool, size_t> find_index(std::string_view path) const;

  // The active entries in index order, each with its path.
  std::vector<std::pair<const git::IndexEntry*, std::string_view>> active_entries_with_paths()
      const;

 private:
  // The reason for the active entry at `position`, probed by `prober`; nothing when clean.
  std::optional<DiffReason> classify(PathProber& prober, RelPath path, size_t position) const;
  std::optional<DiffReason> compare(const git::IndexEntry& entry, const Observation& seen) const;
  // The walk of discover_inner: `make_visit()` is called once for each walking thread, and the
  // function it returns is called on that thread with (absolute path, relative path) for each file
  // the walk keeps.
  using VisitFn = std::function<void(const std::string&, RelPathBuf)>;
  void walk_unindexed(const ScanContext& context, const std::function<VisitFn()>& make_visit) const;

  std::span<const git::IndexEntry> entries_;
  std::string_view path_bytes_;
  std::optional<uint32_t> index_mtime_secs_;
};

template <typename Make>
auto IndexSlice::diff_inner(size_t first, size_t count, PathProber& prober, const Make& make) const
    -> std::vector<std::invoke_result_t<const Make&, size_t, RelPath, DiffReason>> {
  std::vector<std::invoke_result_t<const Make&, size_t, RelPath, DiffReason>> out;
  const size_t end = first + std::min(count, entries_.size() - std::min(first, entries_.size()));
  for (size_t i = first; i < end; ++i) {
    const git::IndexEntry& e = entries_[i];
    if (e.removed()) continue;
    const std::string_view p = path(e);
    if (is_git_dir_path(p)) continue;
    // Loaded and patched indexes hold valid paths only; anything else is not ours to probe.
    auto rel = RelPathBuf::try_from_bstr(p);
    if (!rel) continue;
    if (auto reason = classify(prober, *rel, i)) out.push_back(make(i, *rel, std::move(*reason)));
  }
  return out;
}

template <typename PerFile>
auto IndexSlice::discover_inner(const ScanContext& context, const PerFile& per_file) const
    -> std::vector<
        typename std::invoke_result_t<const PerFile&, const std::string&, RelPathBuf>::value_type> {
  using T =
      typename std::invoke_result_t<const PerFile&, const std::string&, RelPathBuf>::value_type;
  // Each walking thread collects into a list of its own, so that no thread waits on another's
  // insert (nor on a copy of a shared list as it grows); the lists are joined at the end.
  std::mutex mu;
  std::deque<std::vector<T>> lists;
  walk_unindexed(context, [&]() -> VisitFn {
    std::vector<T>* mine = nullptr;
    {
      std::lock_guard lock(mu);
      mine = &lists.emplace_back();
    }
    return [&per_file, mine](const std::string& abs, RelPathBuf rel) {
      std::optional<T> item = per_file(abs, std::move(rel));
      if (item) mine->push_back(std::move(*item));
    };
  });
  if (lists.size() == 1) return std::move(lists.front());
  size_t total = 0;
  for (const std::vector<T>& list : lists) total += list.size();
  std::vector<T> found;
  found.reserve(total);
  for (std::vector<T>& list : lists) std::move(list.begin(), list.end(), std::back_inserter(found));
  return found;
}

}  // namespace vorlan::scan
