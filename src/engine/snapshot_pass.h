// The metrics of a snapshot pass (Snapshotter::snapshot, in snapshot_pass.cc): one attempt and
// one duration per pass, labelled with its outcome, whether the change buffer had overflowed and
// how the tree was built ("n/a" after a failure), and the number of pending paths it took.
//
// Free function; records through the process's metrics facade from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorlan::engine {

inline constexpr std::string_view kSnapshotAttemptsMetric =
    "codebase_snapshot.client.snapshot.attempts";
inline constexpr std::string_view kSnapshotDurationMetric =
    "codebase_snapshot.client.snapshot.duration_ms";
inline constexpr std::string_view kSnapshotPendingChangesMetric =
    "codebase_snapshot.client.snapshot.pending_changes";
// The "tree_strategy" label of a failed pass.
inline constexpr std::string_view kNoTreeStrategy = "n/a";

void record_metrics(std::string_view outcome, bool buffer_overflowed, uint64_t pending_changes,
                    std::string_view tree_strategy, double duration_ms);

// Gives the heap memory that a pass over the whole tree (start-up or full) allocated and freed
// back to the system. The allocator keeps it otherwise, in the arenas of the pass's threads, and
// an idle engine would stay at about twice the memory it uses.
void return_freed_memory();

// Calls return_freed_memory() when it goes out of scope, however the pass ends.
struct FreedMemoryReturn {
  bool active = true;
  ~FreedMemoryReturn() {
    if (active) return_freed_memory();
  }
};

}  // namespace vorlan::engine
