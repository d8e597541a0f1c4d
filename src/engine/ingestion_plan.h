// What one snapshot pass must do per path, as change detection (and the `.git` capture) found it:
// SnapshotMode says how changes are found, IngestAction what the ingest does for one path, and
// IngestionPlan maps each path to its action (the last action given for a path wins).
//
// Value types of one pass; built and consumed on the engine thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "src/base/rel_path.h"
#include "src/engine/change_buffer.h"
#include "src/scan/path_probe.h"

namespace vorlan::engine {

// How a pass finds what changed.
class SnapshotMode {
 public:
  enum class Kind : uint8_t {
    kStartup = 0,      // every index entry against the disk, new files, and missing blobs
    kFull = 1,         // every index entry against the disk, and new files
    kIncremental = 2,  // only the paths of the change set (and what lies below them)
  };

  static SnapshotMode startup() { return SnapshotMode(Kind::kStartup, {}); }
  static SnapshotMode full() { return SnapshotMode(Kind::kFull, {}); }
  static SnapshotMode incremental(PathSet changes) {
    return SnapshotMode(Kind::kIncremental, std::move(changes));
  }

  Kind kind() const { return kind_; }
  // The change set of an incremental pass; empty otherwise.
  const PathSet& changes() const { return changes_; }

 private:
  SnapshotMode(Kind kind, PathSet changes) : kind_(kind), changes_(std::move(changes)) {}
  Kind kind_;
  PathSet changes_;
};

struct IngestAction {
  enum class Kind : uint8_t {
    kReuseOrRead = 0,  // take the id from the user's Git index when it vouches, else read
    kRead = 1,         // always read: the stat data cannot be trusted, or the blob is gone
    kRemove = 2,       // drop the path from index and tree
  };
  Kind kind = Kind::kRemove;
  scan::Observation observation;  // kReuseOrRead
  uint64_t size = 0;              // kRead: the expected size in bytes

  static IngestAction reuse_or_read(const scan::Observation& seen) {
    return {.kind = Kind::kReuseOrRead, .observation = seen};
  }
  static IngestAction read(uint64_t size) { return {.kind = Kind::kRead, .size = size}; }
  static IngestAction remove() { return {.kind = Kind::kRemove}; }
};

class IngestionPlan {
 public:
  using Item = std::pair<RelPathBuf, IngestAction>;

  explicit IngestionPlan(size_t expected_paths = 0);

  // Inserts or replaces: the last action for a path wins.
  void insert(RelPathBuf path, const IngestAction& action);

  // One action per path, in the order the paths were first inserted.
  const std::vector<Item>& actions() const { return items_; }
  size_t size() const { return items_.size(); }
  // The number of actions of `kind`, kept as actions are inserted.
  uint64_t count(IngestAction::Kind kind) const;

  // Paths change detection could not examine (or found to be special files); they keep their
  // previous state.
  uint64_t paths_skipped = 0;

 private:
  // Rebuilds `slots_` with room for at least `items` paths at half load.
  void grow(size_t items);

  std::vector<Item> items_;
  std::vector<size_t> hashes_;  // of each item's path
  // Open addressing over the items, by path hash with linear probing: an item's position plus
  // one, 0 for a free slot; a power of two in size, never more than half full. A whole-tree plan
  // holds every path of the tree: a table of positions costs far less than a node per path.
  std::vector<uint32_t> slots_;
  std::array<uint64_t, 3> counts_{};  // by IngestAction::Kind
};

}  // namespace vorlan::engine
