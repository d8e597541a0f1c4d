/*
 * Holds one pass's path-to-action list in a vector, with a hash table of positions beside it for
 * lookup. `insert` makes room, probes for the path, then appends or overwrites in place, which
 * keeps items, hashes and per-kind counts in step.
 */
#include "src/engine/ingestion_plan.h"

#include <functional>

namespace vorlan::engine {

IngestionPlan::IngestionPlan(size_t expected_paths) {
  // Room for a few more: the `.git` capture adds its paths after change detection, and a list of
  // a whole tree's actions is costly to move.
  const size_t room = expected_paths + expected_paths / 64 + 64;
  items_.reserve(room);
  hashes_.reserve(room);
  grow(room);
}

void IngestionPlan::grow(size_t items) {
  // Picks the smallest power of two, from 16 up, that is at least twice `items`: 64 items fit 128
  // slots, the 65th needs 256.
  size_t size = 16;
  while (size < 2 * items) size *= 2;
  if (size <= slots_.size()) return;
  slots_.assign(size, 0);
  const size_t mask = size - 1;
  for (size_t i = 0; i < items_.size(); ++i) {
    size_t slot = hashes_[i] & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = static_cast<uint32_t>(i + 1);
  }
}

void IngestionPlan::insert(RelPathBuf path, const IngestAction& action) {
  // Must come before the mask is taken, as it may resize the table; the free slots it leaves also
  // end the probe below.
  grow(items_.size() + 1);
  const size_t hash = std::hash<RelPathBuf>{}(path);
  const size_t mask = slots_.size() - 1;
  for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const uint32_t taken = slots_[slot];
    if (taken == 0) {
      slots_[slot] = static_cast<uint32_t>(items_.size() + 1);
      items_.emplace_back(std::move(path), action);
      hashes_.push_back(hash);
      break;
    }
    Item& item = items_[taken - 1];
    if (hashes_[taken - 1] == hash && item.first == path) {
      // The old kind gives up its count here because the line after the loop counts the new action
      // in both cases.
      --counts_[static_cast<size_t>(item.second.kind)];
      item.second = action;
      break;
    }
  }
  ++counts_[static_cast<size_t>(action.kind)];
}

uint64_t IngestionPlan::count(IngestAction::Kind kind) const {
  return counts_[static_cast<size_t>(kind)];
}

}  // namespace vorlan::engine
