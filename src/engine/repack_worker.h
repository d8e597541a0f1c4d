// The repack worker: the body of a repack lane's thread ("jor-snapshot-shadow_repack" or
// "jor-snapshot-blob_repack"). It merges small packs of one pack directory into one, asks the
// engine to refresh its view of the directory, and deletes the superseded packs only after the
// engine answered Proceed. Without that answer nothing is deleted, so no reader ever loses a pack
// it still lists because of us.
//
// Threads: run_repack on the worker thread; it touches only files of its pack directory and waits
// for the engine thread only on the acknowledgement of its refresh request. count_idx_files from
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/engine/lane.h"
#include "src/storage/geometric_repacker.h"
#include "src/storage/shared_root.h"

namespace vorlan::engine {

struct RepackJob {
  // The pack directory and every setting of the lane but its interval.
  storage::GeometricRepacker repacker;
  // The blob store's "maintenance.lock", held until the worker thread ends (blob lane only).
  std::optional<storage::MaintenanceLease> lease;
  bool blob = false;
  uint64_t run_id = 0;

  Lane lane() const { return blob ? Lane::kBlobRepack : Lane::kShadowRepack; }
  // The "target" label: "blob" or "shadow".
  std::string_view target() const { return blob ? "blob" : "shadow"; }
};

// Merges, hands the engine a refresh request naming the packs merged when something was merged,
// deletes their files after Proceed, and sends RepackFinished; a merge error is WorkerFailed
// "geometric repack merge failed: {}".
void run_repack(RepackJob job, const WorkerResultSender& results);

// Records the repack's duration, attempt and span fields for `outcome` and sends RepackFinished.
void emit_result(std::string_view target, std::chrono::steady_clock::time_point start,
                 const WorkerResultSender& results, Lane lane, uint64_t run_id,
                 const RepackOutcome& outcome);

// How many entries of `dir` are named "{stem}.idx" with a non-empty stem (the text after the last
// "." of a name that does not begin with it), whatever their type; 0 when `dir` cannot be listed.
uint64_t count_idx_files(const std::string& dir);

}  // namespace vorlan::engine
