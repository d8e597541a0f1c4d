// PrimaryIndex is the user's own Git index: the index file of the working tree's repository and
// those of its submodules, where Git keeps the blob id of every tracked file beside the stat data
// the file had when Git hashed it. When a changed file has to be stored, the snapshot writer asks
// find_reusable first: if Git has already hashed exactly this version of the file, its blob id is
// reused and the file is neither read nor hashed.
//
// A blob id is offered only when the file's stat data equal the entry's and the file's
// modification second lies before the second in which that index file was written (else Git may
// have recorded the stat data of a file that changed again within the same second). That bound is
// taken from the very file whose entries were loaded: Git replaces its index by rename, and the
// time of a newer file would vouch for older entries. Entries that Git itself does not vouch for
// (intent-to-add, skip-worktree, conflict stages, submodule links, and entries Git smudged to size
// 0 because their file changed in the second the index was written) are never offered.
//
// The user's index files are only read: one that is missing, unreadable or corrupt is left out.
//
// Ownership: built, used and dropped by one thread (the engine thread of a codebase, once per
// snapshot); it does not change after open.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "src/base/rel_path.h"
#include "src/git/index_file.h"
#include "src/scan/path_probe.h"
#include "src/storage/submodules.h"

namespace vorlan::scan {

// One loaded index file.
struct IndexSource {
  git::IndexFile index;
  // The modification time, in whole seconds, of the very file the entries were read from (taken
  // from the descriptor that was loaded); absent when unknown or out of range.
  std::optional<uint32_t> index_mtime_secs;

  // Loads the index file at `path` through one descriptor; nothing on any failure, also when the
  // file keeps changing in place while it is loaded. Never changes or deletes the file.
  static std::optional<IndexSource> open(const std::string& path);
  // The same, keeping only the entries whose path `keep` accepts.
  static std::optional<IndexSource> open(const std::string& path, const git::IndexPathFilter& keep);
};

struct SubmoduleSource {
  RelPathBuf prefix;  // the submodule's path inside the working tree
  IndexSource source;
};

struct PrimaryIndex {
  std::optional<IndexSource> main;
  // Longest prefix first (a nested submodule before the one containing it); equal lengths keep
  // the order of discovery.
  std::vector<SubmoduleSource> submodules;

  // Loads `index_path` (absent when the tree has no repository) and the index of every submodule;
  // those that do not load are left out. Never fails. With `only`, just the entries that
  // find_reusable could answer for those paths are kept: a pass that asks about a few files then
  // holds a few entries, not a copy of the user's whole index.
  static PrimaryIndex open(const std::optional<std::string>& index_path,
                           std::span<const storage::SubmoduleInfo> submodules,
                           const std::unordered_set<std::string_view>* only = nullptr);

  // The entry whose blob id may be reused for the file at `path`, seen as `seen`, or null. The
  // main index is asked first; if it has no stage-0 entry with equal stat data, each submodule
  // whose prefix is a directory above `path` is asked in turn, deepest first. The first index with
  // a matching entry decides. Reads memory only.
  const git::IndexEntry* find_reusable(RelPath path, const Observation& seen) const;
};

}  // namespace vorlan::scan
