// vorlan-bench ingest DIR PACKDIR: reads every regular file and symbolic link under DIR (no ignore
// rules) into packs in PACKDIR through the file ingest, with the worker count the snapshot engine
// would choose on this machine. Prints one line: files, bytes, workers, seconds (walk + ingest),
// then the two parts.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "src/storage/file_pack_ingest.h"

namespace vorlan::bench {
namespace {

void walk(const std::string& dir, std::vector<storage::IngestEntry>& out, uint64_t& bytes) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string path = dir + "/" + std::string(name);
    if (S_ISDIR(st.st_mode)) {
      walk(path, out, bytes);
    } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      bytes += static_cast<uint64_t>(st.st_size);
      out.push_back({.metadata = st, .stat = StatData::from_stat(st), .path = std::move(path)});
    }
  }
  ::closedir(d);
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
  std::vector<storage::IngestEntry> entries;
  uint64_t bytes = 0;
  walk(tree->root(), entries, bytes);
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
