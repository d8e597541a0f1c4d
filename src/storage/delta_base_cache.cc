/*
 * Entries live in a list ordered by use, and a map of iterators finds them; both change together
 * with the byte count.
 */
#include "src/storage/delta_base_cache.h"

namespace vorlan::storage {

const DeltaBaseCache::Entry* DeltaBaseCache::get(uint64_t pack, uint64_t offset) {
  auto it = map_.find(Key{pack, offset});
  if (it == map_.end()) return nullptr;
  // Relinks the node without copying, so the map's iterator stays valid.
  lru_.splice(lru_.begin(), lru_, it->second);
  return &it->second->entry;
}

void DeltaBaseCache::put(uint64_t pack, uint64_t offset, git::ObjectKind kind,
                         std::shared_ptr<const std::string> bytes) {
  uint64_t size = bytes->size();
  if (size > budget_ / 4) return;
  Key key{pack, offset};
  // A duplicate neither replaces the entry nor refreshes its place.
  if (map_.contains(key)) return;
  while (used_ + size > budget_ && !lru_.empty()) {
    used_ -= lru_.back().entry.bytes->size();
    map_.erase(lru_.back().key);
    lru_.pop_back();
  }
  lru_.push_front(Node{key, Entry{kind, std::move(bytes)}});
  map_.emplace(key, lru_.begin());
  used_ += size;
}

void DeltaBaseCache::drop_pack(uint64_t pack) {
  for (auto it = lru_.begin(); it != lru_.end();) {
    if (it->key.pack == pack) {
      // Size and key are read from the node, so its erasure comes last.
      used_ -= it->entry.bytes->size();
      map_.erase(it->key);
      it = lru_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace vorlan::storage
