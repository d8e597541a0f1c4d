// vorlan-bench repack PACKDIR: runs one merge of the geometric repacker over PACKDIR with the
// settings of the blob-repack lane (the lane's minimum age included, so packs younger than that
// are left alone), then deletes the files the merge supersedes, as the lane worker does once the
// engine has seen the new pack. Only the merge is timed. Prints one line: packs merged, objects
// written, the summed bytes of the merged packs, the bytes of the new pack, seconds; or
// "no merge" with the number of packs found.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "src/base/snapshotter_config.h"
#include "src/storage/geometric_repacker.h"

namespace vorlan::bench {

int run_repack(int argc, char** argv) {
  if (argc != 1) {
    std::fputs("usage: vorlan-bench repack PACKDIR\n", stderr);
    return 2;
  }
  const std::string pack_dir = argv[0];
  const std::vector<storage::PackInfo> before = storage::inventory_packs(pack_dir);
  const storage::GeometricRepacker repacker =
      storage::GeometricRepacker::for_lane(pack_dir, base::RepackLaneConfig::blob_defaults());

  const auto start = std::chrono::steady_clock::now();
  auto plan = repacker.run_merge();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!plan) {
    std::fprintf(stderr, "repack: %s\n", plan.error().message().c_str());
    return 1;
  }
  if (!*plan) {
    std::printf("no merge: packs=%zu seconds=%.3f\n", before.size(), secs);
    return 0;
  }

  std::unordered_set<std::string> obsolete((*plan)->obsolete_files.begin(),
                                           (*plan)->obsolete_files.end());
  std::unordered_set<std::string> known;
  uint64_t bytes_in = 0;
  for (const storage::PackInfo& p : before) {
    known.insert(p.pack_path);
    if (obsolete.contains(p.pack_path)) bytes_in += p.pack_size;
  }
  uint64_t bytes_out = 0;
  for (const storage::PackInfo& p : storage::inventory_packs(pack_dir)) {
    if (!known.contains(p.pack_path)) bytes_out = p.pack_size;
  }
  for (const std::string& path : (*plan)->obsolete_files) {
    if (::unlink(path.c_str()) != 0) std::perror(path.c_str());
  }
  std::printf("packs_merged=%zu objects=%zu bytes_in=%llu bytes_out=%llu seconds=%.3f\n",
              (*plan)->packs_merged, (*plan)->objects_written,
              static_cast<unsigned long long>(bytes_in), static_cast<unsigned long long>(bytes_out),
              secs);
  return 0;
}

}  // namespace vorlan::bench
