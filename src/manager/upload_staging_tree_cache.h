// StagingTreeCache keeps the decoded trees of one shadow repository for upload staging, from one
// staging to the next: each staging walks the registered snapshot's whole tree while only a few
// of its trees change between uploads. Trees are named by their content, so a kept tree is never
// stale; a tree keeps only its entries' ids (subtrees apart from the rest; gitlinks, another
// repository's commits, left out).
//
// A staging brackets its walks with start_pass() and end_pass(): between stagings the cache holds
// only the trees the last one asked for. Everything held, the last staging's trees and this one's,
// stays within `budget` bytes (the trees' ids and the cost of keeping each); a staging that asks
// for more keeps the first that fit. Asking for another repository's trees drops every tree held.
//
// Ownership: one per engine thread (upload staging runs on the codebase's engine thread); not
// thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/git/object_id.h"
#include "src/storage/shadow_repo.h"

namespace vorlan::manager {

class StagingTreeCache {
 public:
  static constexpr size_t kDefaultBudget = size_t{4} << 20;

  struct Tree {
    std::vector<git::ObjectId> subtrees;
    std::vector<git::ObjectId> others;  // blobs and links
  };

  explicit StagingTreeCache(size_t budget = kDefaultBudget) : budget_(budget) {}

  // Begins a staging: the trees kept so far are the last staging's, taken over by find().
  void start_pass();
  // Ends a staging: the last staging's trees that this one did not ask for go.
  void end_pass();

  // The tree `id` of `repo`; null when it is missing, unreadable, no tree or does not parse.
  // Valid until the next call.
  const Tree* find(storage::ShadowRepo& repo, const git::ObjectId& id);

  // The bytes held, the last staging's trees and this one's.
  size_t bytes() const { return bytes_; }

 private:
  using Map = std::unordered_map<git::ObjectId, Tree>;

  void clear();

  size_t budget_;
  size_t bytes_ = 0;  // of current_ and previous_
  std::string repo_dir_;
  Map current_;   // asked for by this staging
  Map previous_;  // kept by the last staging, not asked for yet
  Tree spare_;    // a tree read that did not fit
};

}  // namespace vorlan::manager
