// TreeCache keeps the encoded trees that one snapshot pass wrote or read for the next pass, which
// edits the tree the last one wrote, mostly along the same paths: its edits then enter those
// directories without finding and inflating them in the object store. Trees are keyed by their
// id, so a kept tree is never stale, whatever happened to the store or the references between
// passes.
//
// A pass brackets its tree edits with start_pass() and end_pass(): between passes the cache holds
// only the trees the last pass wrote or asked for, at most `budget` bytes of them (a pass that
// touches more keeps the first that fit).
//
// Ownership: the engine's state, used on the engine thread only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "src/git/object_id.h"

namespace vorlan::engine {

class TreeCache {
 public:
  static constexpr size_t kDefaultBudget = size_t{4} << 20;

  explicit TreeCache(size_t budget = kDefaultBudget) : budget_(budget) {}

  // Begins a pass: the trees kept so far are the last pass's, taken over by find().
  void start_pass();
  // Ends a pass: the last pass's trees that this pass did not ask for go.
  void end_pass();

  // The encoded tree `id`, when kept; valid until end_pass() or the next start_pass().
  const std::string* find(const git::ObjectId& id);
  // Keeps the encoded tree `id` for this pass and the next, unless the budget is spent.
  void put(const git::ObjectId& id, std::string_view bytes);

  // The bytes of the trees kept for the next pass.
  size_t bytes() const { return bytes_; }

 private:
  size_t budget_;
  size_t bytes_ = 0;  // of current_
  std::unordered_map<git::ObjectId, std::string> current_;
  std::unordered_map<git::ObjectId, std::string> previous_;
};

}  // namespace vorlan::engine
