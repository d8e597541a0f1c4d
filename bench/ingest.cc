// vorlan-bench ingest DIR PACKDIR: reads every regular file and symbolic link under DIR (no ignore
// rules) into packs in PACKDIR through the file ingest, with the worker count the snapshot engine
// would choose on this machine. The paths are found by the parallel walker with every rule source
// turned off (as many threads as the engine's walks) and handed over sorted, as the engine hands
// them. Prints one line: files, bytes, workers, seconds (walk + ingest), then the two parts.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/ignore/walk.h"
#include "src/storage/file_pack_ingest.h"

namespace vorlan::bench {
namespace {

// Every regular file and symbolic link under `root`, with its status, sorted by path.
std::vector<storage::IngestEntry> walk(const std::string& root, uint64_t& bytes) {
  ignore::WalkBuilder builder{.paths = {root}, .threads = ignore::default_walk_threads()};
  builder.ig_builder.options = {.hidden = false,
                                .ignore = false,
                                .parents = false,
                                .git_global = false,
                                .git_ignore = false,
                                .git_exclude = false};
  using Entries = std::vector<storage::IngestEntry>;
  std::mutex mu;
  std::vector<Entries> shares;  // one per walking thread, handed over when the thread ends
  std::atomic<uint64_t> total{0};
  ignore::FnVisitorBuilder visitors([&]() -> ignore::FnVisitorBuilder::VisitFn {
    auto mine = std::shared_ptr<Entries>(new Entries, [&](Entries* v) {
      std::lock_guard lock(mu);
      shares.push_back(std::move(*v));
      delete v;
    });
    return [&, mine](ignore::WalkResult r) {
      if (r && (r->is_file() || r->is_symlink())) {
        if (auto st = r->metadata()) {
          total += static_cast<uint64_t>(st->st_size);
          mine->push_back({.metadata = *st, .stat = StatData::from_stat(*st), .path = r->path()});
        }
      }
      return ignore::WalkState::kContinue;
    };
  });
  builder.build_parallel().visit_with_abort(std::make_shared<std::atomic<bool>>(false), visitors);

  // Sorted by moving pointers, and each entry moved once into place.
  std::vector<storage::IngestEntry*> order;
  for (Entries& share : shares) {
    for (storage::IngestEntry& e : share) order.push_back(&e);
  }
  std::sort(order.begin(), order.end(),
            [](const storage::IngestEntry* a, const storage::IngestEntry* b) {
              return a->path < b->path;
            });
  Entries all;
  all.reserve(order.size());
  for (storage::IngestEntry* e : order) all.push_back(std::move(*e));
  bytes = total;
  return all;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int run_ingest(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: vorlan-bench ingest DIR PACKDIR\n", stderr);
    return 2;
  }
  std::string dir = argv[0], pack_dir = argv[1];
  auto start = std::chrono::steady_clock::now();
  auto tree = storage::IngestTree::open(dir);
  if (!tree) {
    std::fprintf(stderr, "ingest: %s: %s\n", dir.c_str(), tree.error().message().c_str());
    return 1;
  }
  uint64_t bytes = 0;
  std::vector<storage::IngestEntry> entries = walk(tree->root(), bytes);
  double walk_secs = seconds_since(start);

  auto ingest_start = std::chrono::steady_clock::now();
  size_t workers = storage::FilePackIngest::choose_workers(entries.size());
  auto report =
      workers == 0
          ? storage::FilePackIngest::ingest_sequential(*tree, entries, pack_dir,
                                                       storage::FilePackIngest::kSplitThreshold,
                                                       storage::FilePackIngest::kMaxFileSize)
          : storage::FilePackIngest::ingest_parallel(*tree, entries, pack_dir, workers,
                                                     storage::FilePackIngest::kSplitThreshold,
                                                     storage::FilePackIngest::kMaxFileSize);
  if (!report) {
    std::fprintf(stderr, "ingest: %s\n", report.error().message().c_str());
    return 1;
  }
  double ingest_secs = seconds_since(ingest_start);
  size_t skipped = 0;
  for (const auto& o : report->outcomes) skipped += o.is_written() ? 0 : 1;
  std::printf(
      "files=%zu bytes=%llu workers=%zu seconds=%.3f walk=%.3f ingest=%.3f packs=%zu "
      "skipped=%zu\n",
      entries.size(), static_cast<unsigned long long>(bytes), workers, walk_secs + ingest_secs,
      walk_secs, ingest_secs, report->packs.size(), skipped);
  return 0;
}

}  // namespace vorlan::bench
