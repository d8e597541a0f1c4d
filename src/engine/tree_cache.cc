/*
 * Holds two generations of trees: start_pass() turns the current map into the previous one, find()
 * moves hits back into the current one, and end_pass() drops the rest.
 */
#include "src/engine/tree_cache.h"

#include <utility>

namespace vorlan::engine {

void TreeCache::start_pass() {
  previous_ = std::move(current_);
  current_.clear();
  bytes_ = 0;
}

void TreeCache::end_pass() { previous_.clear(); }

const std::string* TreeCache::find(const git::ObjectId& id) {
  if (auto it = current_.find(id); it != current_.end()) return &it->second;
  auto it = previous_.find(id);
  if (it == previous_.end()) return nullptr;
  const size_t size = it->second.size();
  // Past the budget the tree is not carried over: it stays readable in previous_ until end_pass()
  // clears it.
  if (bytes_ + size > budget_) return &it->second;
  // The node moves over whole, so its bytes stay where they are.
  auto moved = current_.insert(previous_.extract(it));
  bytes_ += size;
  return &moved.position->second;
}

void TreeCache::put(const git::ObjectId& id, std::string_view bytes) {
  if (bytes_ + bytes.size() > budget_ || current_.contains(id)) return;
  current_.emplace(id, std::string(bytes));
  bytes_ += bytes.size();
}

}  // namespace vorlan::engine
