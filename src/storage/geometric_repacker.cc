#include "src/storage/geometric_repacker.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <utility>

#include "src/base/error.h"
#include "src/base/posix_io.h"
#include "src/git/crc32.h"
#include "src/git/pack_entry.h"
#include "src/git/pack_index.h"
#include "src/storage/damaged_pack_removal.h"
#include "src/storage/pack_reader.h"
#include "src/storage/pack_writer.h"
#include "src/storage/raw_entry_reader.h"

namespace vorlan::storage {
namespace {

// Enough bytes for any entry header.
constexpr size_t kHeaderBytes = 64;

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// `now` less `age`; a result before the epoch is a valid cut-off too (it keeps only indexes dated
// before it), so only an underflow of the seconds themselves is clamped.
FileTime cutoff(FileTime now, std::chrono::nanoseconds age) {
  const int64_t age_ns = std::max<int64_t>(age.count(), 0);
  int64_t secs;
  if (__builtin_sub_overflow(now.secs, age_ns / 1'000'000'000, &secs)) return {INT64_MIN, 0};
  int64_t nanos = static_cast<int64_t>(now.nanos) - age_ns % 1'000'000'000;
  if (nanos < 0) {
    if (secs == INT64_MIN) return {INT64_MIN, 0};
    --secs;
    nanos += 1'000'000'000;
  }
  return {secs, static_cast<uint32_t>(nanos)};
}

// The file names a directory listing yields, "." and ".." aside; unreadable entries are skipped
// and an unreadable directory yields nothing.
std::vector<std::string> list_names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// The stem of a name whose extension (the part after its last ".", a leading "." not counting)
// is exactly "idx"; nothing for any other name.
std::optional<std::string_view> idx_stem(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "idx") {
    return std::nullopt;
  }
  return name.substr(0, dot);
}

// A chosen pack that cannot be listed: the read error becomes the source of an index-open error.
Error index_open_error(const PackInfo& pack, Error cause) {
  return base::PackError{.kind = base::PackError::Kind::kIndexOpen,
                         .path = pack.index_path,
                         .source = base::share_cause(std::move(cause))};
}

// The last component of a path; every path compared here lies in the same pack directory.
std::string_view file_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

struct ListedEntry {
  uint64_t offset = 0;
  uint64_t end = 0;  // where the next entry, or the trailer, begins
  git::ObjectId oid;
  std::optional<uint32_t> crc;
};

// A chosen pack: its data file, read with positioned reads only (a pack another process cuts
// short under the merge then fails the read instead of raising a signal, as a mapping would), its
// size when listed, and its entries.
struct ListedPack {
  std::string name;                                  // the pack's file name without extension
  std::optional<PackReader::FileStamp> index_stamp;  // of its index when it was loaded
  std::shared_ptr<const PackFile> file;
  uint64_t size = 0;
  std::vector<ListedEntry> entries;  // in offset order
};

base::PackReadError io_error(base::IoError error) {
  return base::PackReadError{.kind = base::PackReadError::Kind::kIo,
                             .source = base::share_cause(std::move(error))};
}

// Lists the entries of the pack of `slot` in offset order, each with the offset its successor
// starts at; every entry must be a whole object. Errors are those of listing the pack through
// the reader (PackReader::iter_base_entries).
Result<ListedPack> list_pack(PackReader& reader, size_t slot) {
  ListedPack out;
  out.file = VORLAN_TRY(reader.open_slot_file(slot));
  const PackSlot& pack = reader.slot(slot);
  const git::PackIndex& idx = pack.index();
  auto size = out.file->size();
  if (!size) return Err(io_error(std::move(size).error()));
  out.size = *size;
  out.entries.reserve(idx.count());
  uint8_t head[kHeaderBytes];
  for (uint32_t pos = 0; pos < idx.count(); ++pos) {
    const uint64_t offset = idx.offset_at(pos);
    size_t got = 0;
    if (offset < out.size) {
      auto n = base::pread_full(out.file->fd(), head,
                                std::min<uint64_t>(kHeaderBytes, out.size - offset), offset);
      if (!n) return Err(io_error(std::move(n).error()));
      got = *n;
    }
    const git::EntryHeader h =
        VORLAN_TRY(PackSlot::decode_entry_header(std::span<const uint8_t>(head, got), offset));
    if (git::is_delta(h.type)) return Err(pack.delta_entry_error(offset));
    out.entries.push_back({.offset = offset, .oid = idx.id_at(pos), .crc = idx.crc_at(pos)});
  }
  std::sort(out.entries.begin(), out.entries.end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.offset < b.offset; });
  const uint64_t trailer = out.size >= 20 ? out.size - 20 : 0;
  for (size_t k = 0; k < out.entries.size(); ++k) {
    out.entries[k].end = k + 1 < out.entries.size() ? out.entries[k + 1].offset : trailer;
  }
  return out;
}

// What a raw read of the pack's entries checks first: the pack ends with the checksum its index
// records, and every entry lies before that trailer.
Result<void> check_ranges(const ListedPack& listed, const PackSlot& pack) {
  const uint64_t trailer = listed.size >= 20 ? listed.size - 20 : 0;
  uint8_t checksum[20];
  size_t got = 0;
  if (listed.size >= 20) {
    auto n = base::pread_full(listed.file->fd(), checksum, sizeof checksum, trailer);
    if (!n) return Err(io_error(std::move(n).error()));
    got = *n;
  }
  if (got != sizeof checksum || std::memcmp(checksum, pack.index().pack_checksum(), 20) != 0) {
    return Err(pack.trailer_mismatch_error());
  }
  for (const ListedEntry& e : listed.entries) {
    if (e.offset >= e.end || e.end > trailer) {
      return Err(pack.entry_range_error(e.offset, e.end, trailer));
    }
  }
  return {};
}

}  // namespace

std::vector<PackInfo> inventory_packs(const std::string& pack_dir) {
  std::vector<PackInfo> packs;
  for (const std::string& name : list_names(pack_dir)) {
    const std::optional<std::string_view> stem = idx_stem(name);
    if (!stem) continue;
    PackInfo info;
    info.index_path = pack_dir + "/" + name;
    info.pack_path = pack_dir + "/" + std::string(*stem) + ".pack";
    struct stat st {};
    if (::stat(info.pack_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    info.pack_size = static_cast<uint64_t>(st.st_size);
    auto index = git::PackIndex::open(info.index_path);
    if (!index) continue;
    info.object_count = index->count();
    if (::lstat(info.index_path.c_str(), &st) == 0) {
      info.index_mtime = {.secs = st.st_mtim.tv_sec,
                          .nanos = static_cast<uint32_t>(st.st_mtim.tv_nsec)};
    }
    packs.push_back(std::move(info));
  }
  std::stable_sort(packs.begin(), packs.end(), [](const PackInfo& a, const PackInfo& b) {
    return a.object_count < b.object_count;
  });
  return packs;
}

FileTime FileTime::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FileTime{.secs = ts.tv_sec, .nanos = static_cast<uint32_t>(ts.tv_nsec)};
}

GeometricRepacker GeometricRepacker::for_lane(std::string pack_dir,
                                              const base::RepackLaneConfig& lane) {
  return GeometricRepacker{.pack_dir = std::move(pack_dir),
                           .min_age = lane.min_age,
                           .pack_count_threshold = lane.pack_count_threshold,
                           .max_packs_per_merge = lane.max_packs_per_merge,
                           .max_pack_bytes = lane.max_pack_bytes,
                           .max_merge_bytes = lane.max_merge_bytes,
                           .geometric_factor = lane.geometric_factor};
}

// A pack one of whose entries does not have the CRC-32 its index records is damaged inside (its
// files still agree): it is removed, as a reader of the program's own packs removes one whose
// entry does not read (remove_damaged_pack), so that the next merge goes on without it and the
// engine's readers, which find it gone, count what it held as lost.
void remove_if_damaged(const std::string& pack_dir, const ListedPack& pack, const Error& error) {
  const auto* pe = error.get<base::PackError>();
  if (pe == nullptr || pe->kind != base::PackError::Kind::kCrc32Mismatch || !pack.index_stamp) {
    return;
  }
  if (auto data = PackReader::FileStamp::of_fd(pack.file->fd())) {
    (void)remove_damaged_pack(pack_dir, pack.name, *pack.index_stamp, *data);
  }
}

// Whether an entry to copy from `pack` does not have the CRC-32 its index records (an entry that
// cannot be read counts too): the pack is damaged inside.
bool has_damaged_entry(const ListedPack& pack) {
  std::vector<uint8_t> chunk(64 * 1024);
  for (const ListedEntry& e : pack.entries) {
    if (!e.crc) continue;
    RawEntryReader entry(pack.file, e.offset, e.end - e.offset, e.crc);
    uint32_t crc = 0;
    for (;;) {
      auto n = entry.read(chunk);
      if (!n) return true;
      if (*n == 0) break;
      crc = git::crc32_update(crc, chunk.data(), *n);
    }
    if (crc != *e.crc) return true;
  }
  return false;
}

Result<std::optional<MergePlan>> GeometricRepacker::run_merge() const {
  const std::vector<PackInfo> chosen =
      choose_packs(*this, inventory_packs(pack_dir), FileTime::now());
  if (chosen.empty()) return std::nullopt;

  PackReader reader(pack_dir);
  uint64_t total_objects = 0;
  for (const PackInfo& p : chosen) total_objects += p.object_count;
  std::unordered_set<git::ObjectId> seen;
  seen.reserve(total_objects);

  // First every chosen pack is listed and checked, and the entries to copy are picked: so the
  // number of entries of the new pack is known before its first byte, and the pack can be
  // checksummed while it is written instead of read back.
  std::vector<ListedPack> packs;
  packs.reserve(chosen.size());
  for (const PackInfo& pack : chosen) {
    if (auto added = reader.add_pack(pack.index_path, pack.pack_path); !added) {
      return Err(index_open_error(pack, std::move(added).error()));
    }
    const size_t slot = reader.slot_count() - 1;
    auto listed = list_pack(reader, slot);
    if (!listed) return Err(index_open_error(pack, std::move(listed).error()));
    listed->name = reader.name(slot);
    // The index read, stamped through the descriptor it was mapped from.
    listed->index_stamp = reader.slot(slot).index_stamp();
    // Within a pack, entries go in offset order; the copy from the earliest pack wins.
    std::erase_if(listed->entries,
                  [&](const ListedEntry& e) { return !seen.insert(e.oid).second; });
    if (!listed->entries.empty()) VORLAN_TRY(check_ranges(*listed, reader.slot(slot)));
    packs.push_back(std::move(*listed));
  }
  if (before_copy) before_copy();

  PackWriter writer(pack_dir, std::nullopt);
  writer.announce_entry_count(seen.size());
  for (size_t p = 0; p < packs.size(); ++p) {
    for (const ListedEntry& e : packs[p].entries) {
      RawEntryReader entry(packs[p].file, e.offset, e.end - e.offset, e.crc);
      auto copied = writer.copy_entry_from_reader(e.oid, entry, e.end - e.offset, e.crc);
      if (!copied) {
        remove_if_damaged(pack_dir, packs[p], copied.error());
        // A crash that damaged one pack may have damaged others: the chosen packs not copied
        // yet are checked whole now, and each damaged one goes too, so that the readers count
        // every loss at once, before the history is judged, rather than one per later merge.
        if (const auto* pe = copied.error().get<base::PackError>();
            pe != nullptr && pe->kind == base::PackError::Kind::kCrc32Mismatch) {
          for (size_t q = p + 1; q < packs.size(); ++q) {
            if (has_damaged_entry(packs[q])) remove_if_damaged(pack_dir, packs[q], copied.error());
          }
        }
        return Err(std::move(copied).error());
      }
    }
  }

  const std::vector<std::string> written = VORLAN_TRY(std::move(writer).finish());
  if (written.empty()) return std::nullopt;  // the chosen packs held no object

  // A merge can reproduce one of its inputs byte for byte (one pack merged with empty ones); the
  // new pack then has that input's name, and its files are not obsolete.
  std::unordered_set<std::string> protect;
  for (const std::string& path : written) {
    const std::string_view name = file_name(path);
    protect.emplace(name);
    if (name.ends_with(".pack")) {
      protect.insert(std::string(name.substr(0, name.size() - 5)) + ".idx");
    }
  }
  MergePlan plan{.packs_merged = chosen.size(), .objects_written = seen.size()};
  for (const PackInfo& pack : chosen) {
    for (const std::string* path : {&pack.pack_path, &pack.index_path}) {
      if (!protect.contains(std::string(file_name(*path)))) plan.obsolete_files.push_back(*path);
    }
  }
  return plan;
}

std::optional<size_t> geometric_split(std::span<const uint32_t> counts, uint32_t factor) {
  const size_t n = counts.size();
  if (n < 2) return std::nullopt;
  // below[i] = R_(i+1) in the 1-based terms of the header: the sum of the counts before index i.
  std::vector<uint64_t> below(n, 0);
  for (size_t i = 1; i < n; ++i) below[i] = saturating_add(below[i - 1], counts[i - 1]);
  for (size_t i = n; i >= 2; --i) {
    if (counts[i - 1] > saturating_mul(factor, below[i - 1])) {
      if (i == n || i == 2) return std::nullopt;
      return i - 1;
    }
  }
  return std::nullopt;
}

std::vector<PackInfo> choose_packs(const GeometricRepacker& repacker, std::vector<PackInfo> packs,
                                   FileTime now) {
  const FileTime newest_allowed = cutoff(now, repacker.min_age);
  std::erase_if(packs, [&](const PackInfo& p) {
    return p.index_mtime > newest_allowed || p.pack_size > repacker.max_pack_bytes;
  });
  const size_t n = packs.size();

  std::vector<uint32_t> counts;
  counts.reserve(n);
  for (const PackInfo& p : packs) counts.push_back(p.object_count);
  size_t limit;
  if (auto split = geometric_split(counts, repacker.geometric_factor)) {
    limit = *split;
  } else if (n > repacker.pack_count_threshold) {
    limit = n;
  } else {
    return {};
  }
  limit = std::min(limit, repacker.max_packs_per_merge);

  uint64_t total = 0;
  size_t taken = 0;
  while (taken < limit) {
    const uint64_t next = saturating_add(total, packs[taken].pack_size);
    if (next > repacker.max_merge_bytes) break;
    total = next;
    ++taken;
  }
  if (taken < 2) return {};
  packs.resize(taken);
  return packs;
}

}  // namespace vorlan::storage
