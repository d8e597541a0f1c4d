// The scan worker: the body of the periodic scan's thread. It compares its own copy of the
// secondary index with the working tree and walks the tree for files the index does not hold,
// then sends one ScanComplete. It never touches the Snapshotter: everything it reads is in the
// ScanJob, which the engine thread builds at launch and hands over whole.
//
// Threads: run_scan runs on the "jor-snapshot-scan" worker thread; the walk runs beside the diff
// on a scoped "scan-discover" thread, and both start scoped threads of their own (the walk at most
// 8), all joined before it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/engine/lane.h"
#include "src/git/index_file.h"
#include "src/scan/scan_context.h"

namespace vorlan::engine {

struct ScanJob {
  // A copy of the secondary index as it was at launch: entries, their path bytes, the file's time.
  std::vector<git::IndexEntry> entries;
  std::string path_bytes;
  std::optional<uint32_t> index_mtime_secs;
  // The root, the ignore settings and the rule set built at launch (shared, immutable).
  scan::ScanContext context;
  uint64_t snapshot_epoch = 0;
  uint64_t run_id = 0;
};

// Diffs, walks, records the scan's span fields and metrics and sends ScanComplete. A scan has no
// failure of its own; an internal fault is the harness's to report.
void run_scan(ScanJob job, const WorkerResultSender& results);

}  // namespace vorlan::engine
