/*
 * Keeps one counter per codebase UUID, behind a mutex. Raising a requirement bumps the counter, a
 * pass holds a copy of it, and completion erases the entry only if the two still match.
 */
#include "src/manager/full_scan_requirements.h"

#include <limits>

namespace vorlan::manager {

void FullScanRequirements::require(std::string_view codebase_uuid) {
  std::lock_guard lock(mu_);
  // A new entry starts at 0 and becomes 1 below; an existing 3 becomes 4.
  auto [it, inserted] = generations_.try_emplace(std::string(codebase_uuid), 0);
  if (it->second != std::numeric_limits<uint64_t>::max()) ++it->second;
}

std::optional<uint64_t> FullScanRequirements::generation(std::string_view codebase_uuid) const {
  std::lock_guard lock(mu_);
  auto it = generations_.find(std::string(codebase_uuid));
  if (it == generations_.end()) return std::nullopt;
  return it->second;
}

void FullScanRequirements::complete(std::string_view codebase_uuid, uint64_t generation) {
  std::lock_guard lock(mu_);
  auto it = generations_.find(std::string(codebase_uuid));
  // Comparing and erasing under one lock hold keeps a concurrent require() from slipping in
  // between and being lost.
  if (it != generations_.end() && it->second == generation) generations_.erase(it);
}

void FullScanRequirements::remove(std::string_view codebase_uuid) {
  std::lock_guard lock(mu_);
  generations_.erase(std::string(codebase_uuid));
}

void FullScanRequirements::clear() {
  std::lock_guard lock(mu_);
  generations_.clear();
}

void FullScanRequirements::set_generation_for_test(std::string_view codebase_uuid,
                                                   uint64_t generation) {
  std::lock_guard lock(mu_);
  // Creates the entry if absent.
  generations_[std::string(codebase_uuid)] = generation;
}

}  // namespace vorlan::manager
