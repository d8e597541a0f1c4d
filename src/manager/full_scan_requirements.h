// FullScanRequirements is the manager's table of codebases whose next snapshot must scan the
// whole tree instead of trusting the changes reported to it. Anything that may have missed
// changes raises a requirement: the file watcher when events were lost, the commit when no
// reliable watcher runs or the storage budget skipped a snapshot, a failed watch registration.
//
// Each entry counts the requirements raised since it was created (its generation: 1, 2, ...,
// saturating at 2^64 - 1). A full-scan pass notes the generation before it starts and completes
// it afterwards; a requirement raised meanwhile has moved the generation on, so it survives the
// pass and the next snapshot scans again.
//
// Threads: every operation from any thread; one mutex, held for one operation on one entry and
// never while waiting for anything. Shared by the manager and the watcher's drain thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vorlan::manager {

class FullScanRequirements {
 public:
  // Raises one requirement for `codebase_uuid`, tracked or not.
  void require(std::string_view codebase_uuid);
  // The generation of the codebase's requirement, or nothing.
  std::optional<uint64_t> generation(std::string_view codebase_uuid) const;
  // Removes the requirement only if its generation is still `generation`.
  void complete(std::string_view codebase_uuid, uint64_t generation);
  // Removes the requirement whatever its generation (the codebase left the set).
  void remove(std::string_view codebase_uuid);
  void clear();

  // Sets an entry's generation directly, to test the upper end of the count.
  void set_generation_for_test(std::string_view codebase_uuid, uint64_t generation);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, uint64_t> generations_;  // guarded by mu_
};

// Raises one requirement for `codebase_uuid` in `table`.
inline void require_full_scan(FullScanRequirements& table, std::string_view codebase_uuid) {
  table.require(codebase_uuid);
}

// Raises one requirement for every codebase of `map` (any map keyed by codebase UUID), each under
// its own short hold of the table's lock. Codebases added after the caller took `map` get none.
template <typename Map>
void require_full_scan_for_all(FullScanRequirements& table, const Map& map) {
  for (const auto& [uuid, handle] : map) table.require(uuid);
}

}  // namespace vorlan::manager
