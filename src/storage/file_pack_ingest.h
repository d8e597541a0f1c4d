// FilePackIngest reads a list of working-tree files into packs in one pack directory, either on
// the calling thread or spread over a few worker threads, each with its own pack writer (and so
// its own compressor). Outcomes come back in entry order whatever the timing.
//
// A failed ingest removes only the packs it created itself: packs are named after their content,
// so a pack it finished may carry the name of one that was there before, and that one stays.
//
// Ownership: the calls are blocking and stateless; workers are named scoped threads that all end
// before the call returns. Entries are only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/base/result.h"
#include "src/storage/file_ingest.h"

namespace vorlan::storage {

struct IngestReport {
  std::vector<std::string> packs;       // ".pack" paths written, in worker order
  std::vector<IngestOutcome> outcomes;  // one per entry, in entry order
  uint64_t collisions = 0;              // files skipped as SHA-1 collision attacks
  uint64_t size_changes = 0;            // files skipped because they changed size while read
};

class FilePackIngest {
 public:
  // What the snapshot engine passes.
  static constexpr uint64_t kMaxFileSize = uint64_t{1} << 30;
  static constexpr uint64_t kSplitThreshold = uint64_t{512} << 20;

  // Worker count for `entries` files on this machine: 0 (ingest on the calling thread) below 10
  // entries or below 3 cores (or when the count is unknown), else min(cores - 1, 4).
  static size_t choose_workers(size_t entries);

  // Ingest on the calling thread with one pack writer.
  static Result<IngestReport> ingest_sequential(const IngestTree& tree,
                                                const std::vector<IngestEntry>& entries,
                                                const std::string& pack_dir,
                                                std::optional<uint64_t> split_threshold,
                                                uint64_t max_file_size);

  // Ingest on `workers` threads (at least 1). On error, the first one in worker order is
  // returned after every worker has ended, and the packs the ingest created are removed.
  static Result<IngestReport> ingest_parallel(const IngestTree& tree,
                                              const std::vector<IngestEntry>& entries,
                                              const std::string& pack_dir, size_t workers,
                                              std::optional<uint64_t> split_threshold,
                                              uint64_t max_file_size);
};

}  // namespace vorlan::storage
