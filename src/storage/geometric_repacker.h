// GeometricRepacker merges the smallest old packs of one pack directory into a single new pack by
// copying their compressed entries as they are, and reports which files the new pack supersedes.
// It deletes nothing itself: its caller first makes every reader of the directory see the new
// pack, then deletes the files the MergePlan names.
//
// The choice of packs is split out as pure functions (choose_packs, geometric_split) over the
// inventory, so that it can be reasoned about without files.
//
// Ownership: a GeometricRepacker is a plain bundle of settings built for one run; run_merge reads
// the directory anew each time and keeps nothing between runs. It may run on any thread, beside
// other readers and writers of the same directory: it only reads existing packs and adds one
// through a temporary file and renames.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/base/result.h"
#include "src/base/snapshotter_config.h"

namespace vorlan::storage {

// A point in wall-clock time as a file system reports it: seconds and nanoseconds since the Unix
// epoch.
struct FileTime {
  int64_t secs = 0;
  uint32_t nanos = 0;

  static FileTime now();
  auto operator<=>(const FileTime&) const = default;
};

// One pack of a directory, as the inventory sees it.
struct PackInfo {
  std::string index_path;  // the ".idx" file
  std::string pack_path;   // the ".pack" file beside it
  FileTime index_mtime;    // of the ".idx" entry itself (links not followed); 0 when unreadable
  uint64_t pack_size = 0;  // of the ".pack" file (links followed); 0 when unreadable
  uint32_t object_count = 0;
};

// The packs of `pack_dir`: every "*.idx" whose ".pack" is a regular file and whose index loads,
// sorted by object count with a stable sort (equal counts keep the directory listing order).
// Nothing here is an error: what cannot be read is left out, an unreadable directory is empty.
std::vector<PackInfo> inventory_packs(const std::string& pack_dir);

// The outcome of a merge that wrote a pack.
struct MergePlan {
  // For each merged pack, in merge order, its ".pack" path then its ".idx" path; paths that name
  // the new pack (a merge can reproduce one of its inputs byte for byte) are left out.
  std::vector<std::string> obsolete_files;
  size_t packs_merged = 0;
  size_t objects_written = 0;  // distinct objects copied into the new pack
};

struct GeometricRepacker {
  std::string pack_dir;
  // Packs whose index was modified less than this long ago are left alone.
  std::chrono::nanoseconds min_age{0};
  // Without a geometric split, a merge happens only when more than this many packs are eligible.
  size_t pack_count_threshold = 4;
  size_t max_packs_per_merge = 64;
  // Packs whose ".pack" is larger than this are never merged.
  uint64_t max_pack_bytes = UINT64_MAX;
  // Cap on the summed ".pack" sizes of one merge.
  uint64_t max_merge_bytes = UINT64_MAX;
  uint32_t geometric_factor = 2;
  // Called once the chosen packs are listed and checked, just before the first entry is copied;
  // empty in production. Tests change the packs under a running merge with it.
  std::function<void()> before_copy;

  // Merges the packs that choose_packs picks into one new pack in pack_dir by raw copy; the first
  // copy of an object wins. Nothing when no merge is due or the chosen packs hold no object. The
  // chosen packs are read with positioned reads (never mapped: a pack cut short by another
  // process fails the merge with a read error) and all checked before the first byte is copied, so
  // that the new pack's entry count is known from the start and its checksum computed as it is
  // written. A chosen pack that cannot be loaded or holds a delta entry is PackError kIndexOpen
  // naming its index (the read error as source); a pack that does not end with the checksum its
  // index records, or an entry outside its data, is that PackReadError; a copied entry whose
  // CRC-32 differs from its index's is the writer's kCrc32Mismatch, and that pack, damaged inside,
  // is removed (remove_damaged_pack): the next merge goes on without it, and readers count what
  // it held as lost; a pack that ends early while it is copied is the writer's read error. On any
  // error nothing is reported obsolete and the directory is as before, but for a pack removed.
  Result<std::optional<MergePlan>> run_merge() const;

  // The repacker of one lane's run over `pack_dir`: every setting of the lane but its interval.
  static GeometricRepacker for_lane(std::string pack_dir, const base::RepackLaneConfig& lane);
};

// The geometric split of packs whose object counts are `counts`, ascending (c1 <= ... <= cn).
// With R_i = c1 + ... + c(i-1), i is scanned from n down to 2; the first i with
// c_i > factor * R_i ends the scan. Pack i then outweighs everything below it by the factor, so
// the i - 1 packs below it are the ones to merge and the progression from i upwards stays as it
// is. Yields i - 1 for 3 <= i < n. Yields nothing, leaving the decision to the count threshold,
// when that i is n (the largest pack already outweighs all others: no split to make), when it is
// 2 (a single pack below it: nothing to merge), or when no i passes. Reading i = 2 as "no split"
// rather than "merge nothing" matters: a smallest pack under half the next would otherwise end
// every scan and keep any number of packs above it from ever being merged. So four equal packs
// with a count threshold of 4 merge nothing (no i passes and four is not above the threshold);
// five do. Sums and products saturate instead of wrapping.
std::optional<size_t> geometric_split(std::span<const uint32_t> counts, uint32_t factor);

// The packs one run merges, smallest first, from an inventory sorted by object count:
//   1. packs whose index is younger than `min_age` at `now` (mtime later than now - min_age) and
//      packs larger than `max_pack_bytes` are dropped, keeping the order;
//   2. the limit is the geometric split of the n packs left, else n when n exceeds
//      `pack_count_threshold`, else nothing is chosen; it is lowered to `max_packs_per_merge`;
//   3. packs are taken from the small end up to the limit while their summed size (saturating)
//      stays within `max_merge_bytes`.
// Fewer than two packs taken: nothing is chosen (an empty list).
std::vector<PackInfo> choose_packs(const GeometricRepacker& repacker, std::vector<PackInfo> packs,
                                   FileTime now);

}  // namespace vorlan::storage
