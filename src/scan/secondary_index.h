// SecondaryIndex is the engine's own record of what it last snapshotted from one working tree:
// for every path of the newest snapshot, the blob id, the mode and the stat data the file had
// when it was read. It is kept in the Git index format in the file "secondary-index" of the
// codebase's storage directory (never the user's own index), and in memory as an IndexFile plus
// the file's modification time, which bounds the racy-clean rule of change detection.
//
// Loading recovers by itself: a missing file gives an empty index; a corrupt one (bad checksum,
// malformed content, an invalid path, an unresolvable split index) is deleted and gives an empty
// index; only a file that cannot be read is an error, and then nothing is deleted.
//
// apply_patch changes the in-memory index only: removals set IndexEntry::kRemove (every reader
// treats such an entry as absent and the writer leaves it out), updates overwrite in place, and
// additions are appended and sorted in once. As in git's index, a path is a file or a directory,
// never both: an addition also removes an entry that names one of its directories as a file (a
// file replaced by a directory), and the entries below it (a directory replaced by a file).
// Writing the file back is the snapshot engine's.
// The whole-tree scans (discover, full_scan) run change detection over a view of the index
// (slice); include "src/scan/change_detection.h" to call them.
//
// Ownership: the engine thread of one codebase. Scans borrow it read-only from their scoped
// threads, which end before the scan returns; apply_patch needs exclusive access and is never
// called while a scan runs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/base/rel_path.h"
#include "src/base/result.h"
#include "src/base/stat_data.h"
#include "src/git/index_file.h"
#include "src/git/object_id.h"

namespace vorlan::scan {

class IndexSlice;
struct DiffEntry;
struct ScanContext;

// One change for one path.
struct PatchOp {
  enum class Kind : uint8_t { kUpsert, kRemove };
  Kind kind = Kind::kRemove;
  git::ObjectId id;  // kUpsert only
  uint32_t mode = 0;
  StatData stat;

  static PatchOp upsert(const git::ObjectId& id, uint32_t mode, const StatData& stat) {
    return PatchOp{.kind = Kind::kUpsert, .id = id, .mode = mode, .stat = stat};
  }
  static PatchOp remove() { return PatchOp{}; }
};

// One operation per path (a path given twice is a caller's fault). The order does not change the
// outcome; additions given in path order are sorted in at the least cost.
using Patch = std::vector<std::pair<RelPathBuf, PatchOp>>;

struct ApplyPatchResult {
  // Every path whose entry was marked removed, updated or added: removals first, then updates,
  // then the entries additions displaced, then additions.
  std::vector<RelPathBuf> paths;
  uint64_t updated = 0;    // upserts that overwrote an entry
  uint64_t added = 0;      // upserts that appended an entry
  uint64_t removed = 0;    // entries marked removed: by removals, or displaced by additions
  uint64_t not_found = 0;  // removals of paths without an entry
};

class SecondaryIndex {
 public:
  // Loads the index file at `path`; see the recovery rules above. An unreadable file gives
  // IndexError::kRead with the path and the loader's error.
  static Result<SecondaryIndex> at_or_default(std::string path);

  const git::IndexFile& index() const { return index_; }
  git::IndexFile& mutable_index() { return index_; }

  // The file's modification time in whole seconds after the last load or write; absent when the
  // file did not exist, was recreated after corruption, or its time does not fit.
  std::optional<uint32_t> index_mtime_secs() const { return index_mtime_secs_; }
  void set_index_mtime_secs(std::optional<uint32_t> secs) { index_mtime_secs_ = secs; }

  // A read-only view of the entries, their path bytes and index_mtime_secs().
  IndexSlice slice() const;

  // The files of the working tree, under the ignore rules, that the index does not hold (or holds
  // flagged kRemove), each as DiffReason::kAdded; in no defined order.
  std::vector<DiffEntry> discover(const ScanContext& context) const;

  // Every active entry compared with the disk, followed by what discover() finds; the two run on
  // threads of their own, side by side. A fault in either ends the scan, once both have ended,
  // with "full_scan diff worker should not panic" or "full_scan discover worker should not panic".
  std::vector<DiffEntry> full_scan(const ScanContext& context) const;

  ApplyPatchResult apply_patch(const Patch& patch);

 private:
  SecondaryIndex(git::IndexFile index, std::optional<uint32_t> mtime)
      : index_(std::move(index)), index_mtime_secs_(mtime) {}
  // Marks removed what the additions (paths the index does not hold) take the place of.
  void displace(std::span<const std::pair<RelPathBuf, PatchOp>* const> additions,
                ApplyPatchResult& result);
  git::IndexFile index_;
  std::optional<uint32_t> index_mtime_secs_;
};

}  // namespace vorlan::scan
