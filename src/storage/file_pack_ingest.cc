/*
 * Drives ingest_single_file over one or more PackWriters and merges what they produce into one
 * IngestReport. Sequentially, a single writer takes the entries in order and the first error
 * returns at once. In parallel, workers claim indices from a shared counter, put outcomes into
 * preallocated slots and keep their packs and error in a WorkerResult of their own. The calling
 * thread joins them before reading any of it, then removes the created packs on failure or
 * concatenates the pack lists on success.
 */
#include "src/storage/file_pack_ingest.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>

#include <fmt/format.h>

#include "src/base/thread.h"

namespace vorlan::storage {
namespace {

// What one writer produced: its packs, and which of them did not exist before.
struct WorkerPacks {
  std::vector<std::string> packs;
  // A subset of packs, and the only paths a failed parallel ingest may delete.
  std::vector<std::string> created;
};

struct WorkerResult {
  std::optional<Error> error;
  WorkerPacks packs;
  size_t outcomes = 0;  // how many entries this worker took to the end
};

void remove_packs(const std::vector<std::string>& packs) {
  for (const std::string& pack : packs) {
    ::unlink(pack.c_str());
    // The path must end in ".pack": "d/x.pack" loses its last five characters and becomes
    // "d/x.idx".
    std::string idx = pack.substr(0, pack.size() - std::string_view(".pack").size()) + ".idx";
    ::unlink(idx.c_str());
  }
}

Result<WorkerPacks> finish_writer(PackWriter&& writer) {
  auto outputs = VORLAN_TRY(std::move(writer).finish_packs());
  WorkerPacks out;
  for (auto& o : outputs) {
    // Copy before the next line moves the path away; in the other order a moved-from string would
    // be recorded.
    if (o.created) out.created.push_back(o.pack_path);
    out.packs.push_back(std::move(o.pack_path));
  }
  return out;
}

void count_rollbacks(IngestReport& report) {
  for (const IngestOutcome& o : report.outcomes) {
    if (o.rollback == RollbackCause::kCollision) ++report.collisions;
    if (o.rollback == RollbackCause::kSizeChanged) ++report.size_changes;
  }
}

}  // namespace

size_t FilePackIngest::choose_workers(size_t entries) {
  auto cores = base::available_cores();
  // For example, 9 entries give 0, 10 entries on 3 cores give 2, and on 8 cores min(7, 4) gives 4.
  if (entries < 10 || !cores || *cores < 3) return 0;
  return std::min<size_t>(*cores - 1, 4);
}

Result<IngestReport> FilePackIngest::ingest_sequential(const IngestTree& tree,
                                                       const std::vector<IngestEntry>& entries,
                                                       const std::string& pack_dir,
                                                       std::optional<uint64_t> split_threshold,
                                                       uint64_t max_file_size) {
  IngestReport report;
  if (entries.empty()) return report;
  PackWriter writer(pack_dir, split_threshold);
  // Usually every entry goes in: the pack is then checksummed as it is written instead of read
  // back. A skipped entry or a roll-over only costs that re-read.
  writer.announce_entry_count(entries.size());
  report.outcomes.reserve(entries.size());
  for (const IngestEntry& entry : entries) {
    report.outcomes.push_back(VORLAN_TRY(ingest_single_file(writer, tree, entry, max_file_size)));
  }
  report.packs = VORLAN_TRY(finish_writer(std::move(writer))).packs;
  count_rollbacks(report);
  return report;
}

Result<IngestReport> FilePackIngest::ingest_parallel(const IngestTree& tree,
                                                     const std::vector<IngestEntry>& entries,
                                                     const std::string& pack_dir, size_t workers,
                                                     std::optional<uint64_t> split_threshold,
                                                     uint64_t max_file_size) {
  workers = std::max<size_t>(workers, 1);
  std::atomic<size_t> next{0};
  std::vector<WorkerResult> results(workers);
  // Each outcome goes straight to its entry's place: every position is written by the one worker
  // that took the entry, and read only after every worker has been joined.
  IngestReport report;
  // Sized up front, so that workers can assign by index and the vector never reallocates under
  // them.
  report.outcomes.resize(entries.size());

  auto body = [&](WorkerResult& out) {
    PackWriter writer(pack_dir, split_threshold);
    for (;;) {
      // Relaxed order is enough: the atomic increment alone hands each index to one worker, and
      // the joins publish the results. The counter runs past the end, once per worker that finds
      // nothing left.
      size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= entries.size()) break;
      auto outcome = ingest_single_file(writer, tree, entries[i], max_file_size);
      if (!outcome) {
        // The other workers are not told to stop; they go on until the counter runs out.
        out.error = std::move(outcome).error();
        return;  // the writer goes, and its unfinished pack with it
      }
      report.outcomes[i] = *outcome;
      ++out.outcomes;
    }
    auto packs = finish_writer(std::move(writer));
    if (!packs) {
      out.error = std::move(packs).error();
      return;
    }
    out.packs = std::move(*packs);
  };

  std::vector<base::NamedThread> threads;
  std::optional<Error> spawn_error;
  for (size_t w = 0; w < workers; ++w) {
    auto started = base::try_start_thread(fmt::format("ingest-worker-{}", w),
                                          [&body, &out = results[w]] { body(out); });
    if (!started) {
      spawn_error = base::IoError::from_errno(started.error().value());
      // Threads already started still run and are joined below, but the ingest fails even if they
      // take every entry.
      break;
    }
    threads.push_back(std::move(*started));
  }

  std::optional<Error> first_error = spawn_error;
  // Joining continues after an error, because a running worker could still finish a pack that the
  // cleanup would miss.
  for (size_t w = 0; w < threads.size(); ++w) {
    std::exception_ptr fault = threads[w].join();
    if (fault && !first_error) {
      first_error = base::IoError::custom(
          base::IoErrorKind::kOther, fmt::format("ingest worker thread panicked: {}",
                                                 base::fault_message(fault, "(non-string panic)")));
    } else if (results[w].error && !first_error) {
      first_error = std::move(results[w].error);
    }
  }

  if (first_error) {
    for (const WorkerResult& r : results) remove_packs(r.packs.created);
    return Err(std::move(*first_error));
  }

  size_t taken = 0;
  for (WorkerResult& r : results) {
    report.packs.insert(report.packs.end(), r.packs.packs.begin(), r.packs.packs.end());
    taken += r.outcomes;
  }
  // Slots start out default-constructed, so an entry nobody took would otherwise pass for a real
  // outcome.
  if (taken != entries.size()) base::internal_fault("all outcomes should exist");
  count_rollbacks(report);
  return report;
}

}  // namespace vorlan::storage
