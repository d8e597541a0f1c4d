// The ingest step of the snapshot writer: from a plan to blobs and a patched secondary index.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "src/base/metrics.h"
#include "src/base/posix_io.h"
#include "src/base/thread.h"
#include "src/base/trace.h"
#include "src/engine/snapshot_writer.h"
#include "src/scan/change_detection.h"
#include "src/scan/primary_index.h"
#include "src/storage/content_transform.h"
#include "src/storage/file_ingest.h"
#include "src/storage/file_pack_ingest.h"
#include "src/storage/open_beneath.h"

namespace vorlan::engine {
namespace {

using scan::Patch;
using scan::PatchOp;

// A file to read. Path and observation are those of the plan, which outlives the ingest: a copy
// of each for every file of a first snapshot would double what the plan holds.
struct PendingRead {
  const scan::Observation* observation = nullptr;  // null when only the name is known
  const RelPathBuf* path = nullptr;
  uint64_t size = 0;
};

struct PendingTransform {
  RelPathBuf path;
  scan::Observation observation;
};

// The bytes of the captured file `rel` below `root_fd`: opened without following a link in any
// component, a regular file of at most kMaxFileSize bytes, read whole. Nothing on any failure.
std::optional<std::string> read_transform_source(int root_fd, std::string_view rel) {
  const int fd = storage::open_beneath(root_fd, rel, O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) <= kMaxFileSize) {
    std::string bytes;
    bytes.reserve(static_cast<size_t>(st.st_size));
    char buf[64 * 1024];
    bool ok = true;
    while (true) {
      const ssize_t n = base::retry_on_eintr([&] { return ::read(fd, buf, sizeof buf); });
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      bytes.append(buf, static_cast<size_t>(n));
      if (bytes.size() > kMaxFileSize) {
        ok = false;
        break;
      }
    }
    if (ok) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

// A path that Git's index may vouch for, with the entry that does (null when none does).
struct Offered {
  const RelPathBuf* path;
  const scan::Observation* observation;
  const git::IndexEntry* known = nullptr;
};

constexpr size_t kReuseLookupChunk = 4096;
// Up to this many paths asked about, the user's indexes are loaded with only their entries; above
// it (a start-up pass asks about every file) a whole load costs less than the filtering.
constexpr size_t kFilteredIndexLoadPaths = 4096;
constexpr size_t kMaxReuseLookupThreads = 8;

// Sets `known` of every path from `primary`: chunks of kReuseLookupChunk paths taken from a
// shared counter by the calling thread and, when there are several chunks, by helper threads
// (the lookups only read memory).
void find_reusable_entries(const scan::PrimaryIndex& primary, std::span<Offered> offered) {
  const size_t chunks = (offered.size() + kReuseLookupChunk - 1) / kReuseLookupChunk;
  std::atomic<size_t> next{0};
  auto drain = [&] {
    for (size_t c = next.fetch_add(1, std::memory_order_relaxed); c < chunks;
         c = next.fetch_add(1, std::memory_order_relaxed)) {
      const size_t end = std::min(offered.size(), (c + 1) * kReuseLookupChunk);
      for (size_t i = c * kReuseLookupChunk; i < end; ++i) {
        offered[i].known = primary.find_reusable(*offered[i].path, *offered[i].observation);
      }
    }
  };
  base::ScopedThreads helpers;
  const size_t workers = std::min(chunks, base::worker_threads(kMaxReuseLookupThreads, 2));
  for (size_t w = 1; w < workers; ++w) {
    if (!helpers.try_spawn(fmt::format("reuse-lookup-{}", w), drain)) break;
  }
  drain();
  helpers.join();
}

}  // namespace

Result<void> check_startup_budget(std::span<const uint64_t> sizes) {
  uint64_t total = 0;
  for (uint64_t size : sizes) {
    if (size > kMaxFileSize) continue;
    total = size > std::numeric_limits<uint64_t>::max() - total
                ? std::numeric_limits<uint64_t>::max()
                : total + size;
  }
  if (total <= kStartupReadBudget) return {};
  return Err(base::StartupError{.kind = base::StartupError::Kind::kReadBudgetExceeded,
                                .file_count = sizes.size(),
                                .estimated_bytes = total,
                                .limit_bytes = kStartupReadBudget});
}

Result<IngestResult> SnapshotWriter::ingest(const IngestionPlan& plan, SnapshotMode::Kind mode,
                                            std::optional<std::source_location>& failed_at) {
  IngestResult result;
  Patch patch;
  patch.reserve(plan.size());
  std::vector<PendingRead> reads;
  std::vector<PendingTransform> transforms;

  // 1. Classify. The paths that may be reused are asked of the user's Git indexes together (on
  // several threads when there are many), and the existence of the blobs they offer in one batch.
  std::vector<Offered> offered;
  // Sized once: at start-up nearly every path is read, and a list grown by doubling would hold
  // its old and new arrays at once.
  reads.reserve(plan.count(IngestAction::Kind::kRead) +
                plan.count(IngestAction::Kind::kReuseOrRead));
  for (const auto& [path, action] : plan.actions()) {
    if (storage::lookup_transform(path.bytes())) {
      switch (action.kind) {
        case IngestAction::Kind::kReuseOrRead:
          transforms.push_back(PendingTransform{.path = path, .observation = action.observation});
          break;
        case IngestAction::Kind::kRemove:
          patch.emplace_back(path, PatchOp::remove());
          break;
        case IngestAction::Kind::kRead:
          base::internal_fault("transformed path must carry an observation: " + path.display());
      }
      continue;
    }
    switch (action.kind) {
      case IngestAction::Kind::kRead:
        reads.push_back(PendingRead{.path = &path, .size = action.size});
        break;
      case IngestAction::Kind::kRemove:
        patch.emplace_back(path, PatchOp::remove());
        break;
      case IngestAction::Kind::kReuseOrRead:
        offered.push_back(Offered{.path = &path, .observation = &action.observation});
        break;
    }
  }
  // 2. The user's indexes, which the entries offered below point into. A pass that asks about a
  // few paths keeps only their entries, not a copy of an index of the whole tree.
  std::optional<scan::PrimaryIndex> primary;
  if (!offered.empty()) {
    std::unordered_set<std::string_view> only;
    const bool filtered = offered.size() <= kFilteredIndexLoadPaths;
    if (filtered) {
      only.reserve(offered.size());
      for (const Offered& o : offered) only.insert(o.path->bytes());
    }
    primary = scan::PrimaryIndex::open(shadow_.index_path(), shadow_.submodules(),
                                       filtered ? &only : nullptr);
    find_reusable_entries(*primary, offered);
  }
  auto read_instead = [&](const Offered& o) {
    reads.push_back(PendingRead{.observation = o.observation,
                                .path = o.path,
                                .size = static_cast<uint64_t>(o.observation->metadata.st_size)});
  };
  std::erase_if(offered, [&](const Offered& o) {
    if (!o.known) read_instead(o);
    return !o.known;
  });
  // In the order of Git's index, which is path order: the additions reach the secondary index as
  // one sorted run.
  std::sort(offered.begin(), offered.end(),
            [](const Offered& a, const Offered& b) { return a.known < b.known; });
  std::vector<git::ObjectId> offered_ids;
  offered_ids.reserve(offered.size());
  for (const Offered& o : offered) offered_ids.push_back(o.known->id);
  // Git's index may name a blob kept only where we cannot read it (alternates of a shared clone,
  // pruned objects): a snapshot must never name a blob nobody holds.
  const std::vector<bool> held = shadow_.exists_each(offered_ids);
  for (size_t i = 0; i < offered.size(); ++i) {
    const Offered& o = offered[i];
    if (held[i]) {
      patch.emplace_back(*o.path,
                         PatchOp::upsert(offered_ids[i], scan::blob_mode(o.observation->metadata),
                                         o.observation->stat));
      ++result.blobs_reused;
    } else {
      read_instead(o);
    }
  }

  // 3. The start-up budget.
  if (mode == SnapshotMode::Kind::kStartup && !reads.empty()) {
    std::vector<uint64_t> sizes;
    sizes.reserve(reads.size());
    for (const PendingRead& r : reads) sizes.push_back(r.size);
    if (auto within = check_startup_budget(sizes); !within) {
      failed_at = std::source_location::current();
      return Err(std::move(within).error());
    }
  }

  // 4.-7. Read the files into blob packs, in path order.
  if (!reads.empty()) {
    std::sort(reads.begin(), reads.end(),
              [](const PendingRead& a, const PendingRead& b) { return *a.path < *b.path; });
    auto tree = storage::IngestTree::open(shadow_.work_tree());
    if (!tree) {
      failed_at = std::source_location::current();
      return Err(tree.error());
    }
    std::vector<storage::IngestEntry> entries;
    entries.reserve(reads.size());
    const std::string& root = shadow_.work_tree();
    const std::string sep = root.ends_with('/') ? "" : "/";
    for (const PendingRead& r : reads) {
      storage::IngestEntry e{.path = root + sep + r.path->str()};
      if (r.observation) {
        e.metadata = r.observation->metadata;
        e.stat = r.observation->stat;
      }
      entries.push_back(std::move(e));
    }
    const std::string pack_dir = blob_objects_dir_ + "/pack";
    const size_t workers = storage::FilePackIngest::choose_workers(entries.size());
    Result<storage::IngestReport> report =
        workers == 0 ? storage::FilePackIngest::ingest_sequential(*tree, entries, pack_dir,
                                                                  kPackRollOver, kMaxFileSize)
                     : storage::FilePackIngest::ingest_parallel(*tree, entries, pack_dir, workers,
                                                                kPackRollOver, kMaxFileSize);
    if (!report) {
      failed_at = std::source_location::current();
      return Err(std::move(report).error());
    }
    for (size_t i = 0; i < reads.size(); ++i) {
      const storage::IngestOutcome& o = report->outcomes[i];
      if (o.is_written()) {
        patch.emplace_back(*reads[i].path, PatchOp::upsert(o.oid, o.mode, o.stat));
        ++result.blobs_written;
        result.bytes_written += o.stat.size;
        continue;
      }
      ++result.blobs_skipped;
      switch (*o.skipped) {
        case storage::SkipReason::kVanished:
        case storage::SkipReason::kIsDirectory:
        case storage::SkipReason::kTooLarge:
          patch.emplace_back(*reads[i].path, PatchOp::remove());
          break;
        case storage::SkipReason::kPermissionDenied:
        case storage::SkipReason::kUnreadableSymlink:
        case storage::SkipReason::kOtherIo:
          break;  // the previous state stays
      }
    }
  }

  // 8. Let the blob store's reader see the new packs at its next lookup.
  if (result.blobs_written > 0) {
    shadow_.borrow_external()->expire_rescan_cooldown(blob_objects_dir_);
  }

  // 9. The sanitised `.git` configuration files.
  if (!transforms.empty()) {
    const int root_fd = ::open(shadow_.work_tree().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const PendingTransform& t : transforms) {
      std::optional<std::string> raw =
          root_fd >= 0 ? read_transform_source(root_fd, t.path.bytes()) : std::nullopt;
      if (!raw) {
        patch.emplace_back(t.path, PatchOp::remove());
        continue;
      }
      const std::string clean = storage::lookup_transform(t.path.bytes())(*raw);
      auto id = shadow_.write_deduped(git::ObjectKind::kBlob, clean);
      if (!id) {
        if (root_fd >= 0) ::close(root_fd);
        failed_at = std::source_location::current();
        return Err(std::move(id).error());
      }
      patch.emplace_back(t.path,
                         PatchOp::upsert(*id, git::IndexEntry::kModeFile, t.observation.stat));
    }
    if (root_fd >= 0) ::close(root_fd);
  }

  // 10. Only now, with nothing left to fail, the in-memory index changes. A file stamped (its
  // modification or its status-change time) in the second the pass began may have been rewritten
  // after it was read without changing its stat data, also by a writer that put an earlier
  // modification time back: its entry is smudged, so that no later pass takes it for clean.
  for (auto& [path, op] : patch) {
    if (op.kind == PatchOp::Kind::kUpsert)
      scan::smudge_if_racy(op.mode, op.stat, pass_started_secs_);
  }
  scan::ApplyPatchResult applied = index_.apply_patch(patch);
  result.changed_paths = std::move(applied.paths);
  result.index_removals = applied.removed;
  result.index_changed = applied.removed + applied.updated + applied.added != 0;

  // 11.
  base::trace::record("blobs_reused", result.blobs_reused);
  base::trace::record("blobs_written", result.blobs_written);
  base::trace::record("blobs_skipped", result.blobs_skipped);
  base::trace::record("bytes_written", result.bytes_written);
  base::metrics::histogram("codebase_snapshot.client.snapshot.blobs_written",
                           static_cast<double>(result.blobs_written));
  base::metrics::histogram("codebase_snapshot.client.snapshot.blobs_skipped",
                           static_cast<double>(result.blobs_skipped));
  base::metrics::histogram("codebase_snapshot.client.snapshot.bytes_written",
                           static_cast<double>(result.bytes_written));
  return result;
}

}  // namespace vorlan::engine
