// DeltaBaseCache keeps recently rebuilt delta bases (object kind and bytes, keyed by pack and
// entry offset) within a byte budget, dropping the least recently used first. Without it every
// object at the end of a long delta chain would rebuild the whole chain again.
//
// Ownership: belongs to one PackReader; not thread-safe.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "src/git/object_id.h"

namespace vorlan::storage {

class DeltaBaseCache {
 public:
  struct Entry {
    git::ObjectKind kind;
    std::shared_ptr<const std::string> bytes;
  };

  explicit DeltaBaseCache(uint64_t budget_bytes) : budget_(budget_bytes) {}

  // The cached object of the entry at `offset` of pack `pack` (a reader-wide pack number).
  const Entry* get(uint64_t pack, uint64_t offset);
  // Keeps a copy unless it is larger than a quarter of the budget.
  void put(uint64_t pack, uint64_t offset, git::ObjectKind kind,
           std::shared_ptr<const std::string> bytes);
  // Forgets every entry of `pack` (its pack left the reader).
  void drop_pack(uint64_t pack);

 private:
  struct Key {
    uint64_t pack, offset;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<uint64_t>()(k.pack * 0x9e3779b97f4a7c15ull ^ k.offset);
    }
  };
  struct Node {
    Key key;
    Entry entry;
  };

  uint64_t budget_;
  uint64_t used_ = 0;
  std::list<Node> lru_;  // most recent first
  std::unordered_map<Key, std::list<Node>::iterator, KeyHash> map_;
};

}  // namespace vorlan::storage
