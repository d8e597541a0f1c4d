// The three background lanes of an engine and the messages their worker threads send back to the
// engine thread.
//
// A lane is one kind of background work that the engine thread schedules on short-lived worker
// threads: the periodic scan of the working tree, the geometric repack of the shadow repository's
// packs and the geometric repack of the blob store's packs. A worker reports exactly one final
// WorkerResult; a repack worker may send one refresh request before it and then waits for the
// engine's acknowledgement on a one-slot reply.
//
// Value types; they move between threads by value. A RefreshRequest owns the sending end of its
// acknowledgement: dropping the request unanswered is what the waiting worker sees as "closed".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/base/oneshot.h"
#include "src/base/rel_path.h"

namespace vorlan::engine {

enum class Lane : uint8_t {
  kScan = 0,
  kShadowRepack = 1,
  kBlobRepack = 2,
};

inline constexpr Lane kAllLanes[] = {Lane::kScan, Lane::kShadowRepack, Lane::kBlobRepack};

// "scan", "shadow_repack" or "blob_repack": the metric label value and the worker thread's suffix.
std::string_view lane_name(Lane lane);

// "jor-snapshot-{lane_name}".
std::string worker_thread_name(Lane lane);

// What a scan found: paths whose index entry differs from the disk, and files on disk without an
// active index entry.
struct ScanPatch {
  std::vector<RelPathBuf> changed;
  std::vector<RelPathBuf> discovered;
};

struct RepackOutcome {
  enum class Kind : uint8_t {
    kNothingToMerge = 0,
    // The superseded packs were deleted.
    kMerged = 1,
    // A merged pack was written, but the superseded packs were kept: the refresh was refused or
    // never confirmed.
    kRefreshAborted = 2,
  };
  Kind kind = Kind::kNothingToMerge;
  uint64_t packs_merged = 0;
  uint64_t objects_written = 0;

  friend bool operator==(const RepackOutcome&, const RepackOutcome&) = default;
};

enum class RefreshAck : uint8_t { kProceed = 0, kAbort = 1 };

struct ScanComplete {
  ScanPatch patch;
  uint64_t snapshot_epoch = 0;
};

struct RefreshRequest {
  base::OneShotSender<RefreshAck> ack;
  // The packs (names without extension) whose files the worker deletes after Proceed.
  std::vector<std::string> merged_packs;
};

struct RepackFinished {
  RepackOutcome outcome;
};

struct WorkerFailed {
  std::string message;
};

struct WorkerResult {
  Lane lane = Lane::kScan;
  uint64_t run_id = 0;
  std::variant<ScanComplete, RefreshRequest, RepackFinished, WorkerFailed> body;
};

// The worker's end of the engine's inbox: false when the engine is gone, and the result (with a
// refresh request's acknowledgement sender) is then dropped. Copyable; any thread.
using WorkerResultSender = std::function<bool(WorkerResult)>;

}  // namespace vorlan::engine
