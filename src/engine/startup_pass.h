// The start-up pass of a codebase (Snapshotter::startup) and its parts: the baseline protocol of
// the shared root and the pass's metrics.
//
// Baseline protocol. All codebases of one working tree share a published baseline: a copy of
// one codebase's secondary index, so that a second codebase of the tree starts from it instead
// of reading every file. A codebase that opens with an empty index adopts the baseline when one
// exists for its ignore configuration; otherwise it takes "init.lock" (waiting without limit),
// looks once more, and if there is still none keeps the lock through its first snapshot and
// publishes its own index under "baseline.lock". A codebase that did not need the lock publishes
// only when its first snapshot changed much of the tree, and gives up when "baseline.lock" stays
// busy for 100 ms. Lock order: "init.lock" before "baseline.lock".
//
// Threads: the engine thread, before the coordinator loop starts. Other engines, in this process
// or another, may run the same protocol on the same shared root at the same time.
#pragma once

#include <cstdint>
#include <optional>

#include "src/base/result.h"
#include "src/engine/snapshot_types.h"
#include "src/storage/shared_root.h"

namespace vorlan::engine {

class Snapshotter;

inline constexpr std::string_view kStartupAttemptsMetric =
    "codebase_snapshot.client.startup.attempts";
inline constexpr std::string_view kStartupDurationMetric =
    "codebase_snapshot.client.startup.duration_ms";

// Counter "…startup.attempts" +1 and histogram "…startup.duration_ms", both labelled "outcome".
void emit_startup_metrics(std::string_view outcome, double duration_ms);

// A codebase with an empty index adopts the published baseline, or takes "init.lock" and keeps
// it when, with the lock held, there is still no baseline. Nothing when the index has entries or
// a baseline was adopted. Errors: taking "init.lock".
Result<std::optional<storage::InitLease>> adopt_baseline_or_lease(Snapshotter& s);

// The smallest change of a first snapshot (blobs written plus index entries removed) for which
// a codebase without the lease publishes its index again: max(512, entry count / 20).
uint64_t republish_threshold(uint64_t entry_count);

// Publishes the codebase's index as the shared root's baseline after the first snapshot: always
// (unless an as new baseline of the same configuration is there) with the lease, else only past
// republish_threshold() and a free "baseline.lock". Failures are dropped. True when written.
bool publish_baseline(Snapshotter& s, bool leased, const SnapshotResult& first);

}  // namespace vorlan::engine
