// PackReader reads Git objects and raw pack entries from the version 2 (or 1) packs of one pack
// directory: its own packs and packs git wrote. Index files stay memory-mapped while their pack
// is known; data files open lazily, at most 64 at a time, and are read with positioned reads.
// Whole objects are inflated into the caller's buffer; delta entries (offset and reference
// deltas) are rebuilt here, with bases in other packs of the reader found by lookups nested at
// most 64 deep, and recently rebuilt bases kept in a bounded cache. Once a pack has served enough
// reads, its entries are laid out by offset and each entry is read whole, header and data, with
// one positioned read of its exact length (bounded); never through a memory map of the pack
// data, so that a pack cut short while open is an error, not a crash. Sizes read from the packs
// are not trusted: memory grows with the bytes actually produced.
//
// Ownership: one thread at a time (an engine thread, or one repack worker); not thread-safe.
// Other processes may add and delete packs in the directory at any time: refresh() catches up,
// and a lookup that finds its pack gone refreshes once by itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "src/base/result.h"
#include "src/git/object_id.h"
#include "src/git/zlib_codec.h"
#include "src/storage/delta_base_cache.h"
#include "src/storage/file_stamp.h"
#include "src/storage/pack_slot.h"
#include "src/storage/raw_entry_reader.h"

namespace vorlan::storage {

// Pack data files opened for rebuilding deltas during a batch of lookups, by pack path. The
// caller owns it for the batch (for example one per upload pack it builds).
using PackDataCache = std::unordered_map<std::string, std::shared_ptr<const PackFile>>;

// One entry of a pack as its index lists it.
struct BaseEntry {
  git::ObjectId oid;
  uint64_t offset = 0;
  std::optional<uint32_t> crc32;  // absent for a version 1 index
};

class PackReader {
 public:
  static constexpr size_t kMaxOpenFiles = 64;
  static constexpr uint32_t kMaxDeltaDepth = 64;
  // The bases of recently rebuilt objects, as git keeps them (its default limit).
  static constexpr uint64_t kDeltaBaseCacheBytes = 96ull << 20;

  // A reader with no packs; the directory is not read.
  explicit PackReader(std::string pack_dir);
  PackReader(PackReader&&) noexcept;
  PackReader& operator=(PackReader&&) noexcept;
  ~PackReader();

  // Brings the known packs in line with the directory's "*.idx" files that have their ".pack";
  // packs still present keep their state. A new pack is loaded once its two files agree (see
  // check_pack_pair: one hash of its index and two small reads of its data); a damaged one holds
  // nothing, as a deleted one, and is checked again only once one of its files changed. Never
  // fails: what cannot be read is left out, and listed in unreadable() unless it no longer exists
  // or is damaged. Returns how many known packs it let go.
  size_t refresh();

  // Whether a pack holding an object that no pack kept or loaded holds was let go, or found
  // damaged, since the last take_objects_lost(): a refresh() found it deleted (or unreadable),
  // not merged into another; a refresh() found it damaged, or a read in it failed and its files
  // no longer agree or the entry's bytes were wrong (see find_object). A repack's merged packs
  // lose nothing; a damaged index that does not parse loses what it listed, unknown. Loose copies
  // are not looked for. Returns the flag and clears it.
  bool objects_lost() const { return objects_lost_; }
  bool take_objects_lost() { return std::exchange(objects_lost_, false); }

  // A pack that the last refresh() found but could not load because its index could not be read
  // (permission denied, an I/O error, too many open files: anything but its absence), or the
  // directory itself when it could not be listed: what it holds is unknown, so a lookup that misses
  // is no proof of absence while one remains. The next refresh() tries each again.
  struct UnreadablePack {
    std::string path;  // the index file, or the pack directory
    Error error;       // names the path and the reason
  };
  const std::vector<UnreadablePack>& unreadable() const { return unreadable_; }

  // Calls `visit(name)` for each pack of the directory found damaged and still there as it was
  // found: it holds nothing. A history judged after it was found needs nothing of it.
  template <typename Visit>
  void for_each_damaged(Visit&& visit) const {
    for (const auto& entry : damaged_) visit(entry.first);
  }

  // Whether the directory is the program's own (a shadow repository's, a blob store's), whose
  // packs found damaged inside an entry are removed at once (see find_object); not so for a
  // directory of another program, a user's repository. Off by default.
  void set_removes_damaged(bool on) { removes_damaged_ = on; }

  // Removes the files of each pack found damaged that still lie there as they were found
  // (remove_damaged_pack), and forgets those: for a caller whose history was judged without
  // them. A pack whose files could not be removed stays listed by for_each_damaged(). Returns
  // how many went.
  size_t remove_damaged();

  // For tests: while set, loading an index for whose path `fault` returns a nonzero errno value
  // fails with that error, as a failed open of the file would. Any thread; process-wide.
  using IndexOpenFault = int (*)(const std::string& index_path);
  static void set_index_open_fault_for_testing(IndexOpenFault fault);
  // For tests: while set, `hook` is called with the index path once an index was read, before
  // anything else of its pack is looked at. Any thread; process-wide.
  using IndexReadHook = void (*)(const std::string& index_path);
  static void set_index_read_hook_for_testing(IndexReadHook hook);

  // Loads one pack as a new slot at the end of the list, named by the index file's stem.
  Result<void> add_pack(const std::string& index_path, const std::string& pack_path);

  // The object's kind, with its bytes in `out`; nothing when no known pack holds `id`. The slot
  // that held it moves to the front of the list. A read that fails in a pack whose files no
  // longer agree lets that pack go as damaged, and the lookup is made again without it. So does
  // a read that finds the bytes of an entry wrong (its header does not decode; its zlib stream
  // fails, stalls or yields another size than the header says; a delta does not apply; a chain
  // loops), in the innermost pack read: a block of zeros left inside a file its right size
  // passes the check made when the pack was loaded. The objects such a pack held count as lost;
  // where the directory is the program's own (set_removes_damaged), its files are removed at once
  // (remove_damaged_pack), so that no later reader, of this process or another, vouches for what
  // its index lists. A read the system refuses or cannot complete (permission denied, an I/O
  // error: a failing disk may be read again later) is no damage: it is returned, and the next
  // lookup tries again. Errors are PackReadError.
  Result<std::optional<git::ObjectKind>> find_object(const git::ObjectId& id, std::string& out,
                                                     PackDataCache& cache);

  // Lets the pack go as damaged, as find_object() does when a read finds an entry's bytes wrong,
  // whose entry gave `id`: the first known pack whose index lists it. For a caller that found the
  // object wrong where a read cannot tell (its content does not hash to its id; `why` says so).
  // Whether a known pack listed it.
  bool let_go_as_damaged(const git::ObjectId& id, std::string why, PackDataCache& cache);

  struct Location {
    size_t slot;
    uint32_t pos;  // in that slot's index
  };
  // The first slot in list order whose index holds `id`; the list is not reordered.
  std::optional<Location> locate(const git::ObjectId& id) const;

  // Every entry of slot `slot` sorted by offset; fails if any is a delta.
  Result<std::vector<BaseEntry>> iter_base_entries(size_t slot);

  // The slot's data file, opened within the open-file limit: when 64 slots hold one already,
  // the last of them in list order lets go of its file first.
  Result<std::shared_ptr<const PackFile>> open_slot_file(size_t slot);

  size_t slot_count() const { return slots_.size(); }
  PackSlot& slot(size_t i) { return *slots_[i].slot; }
  const std::string& name(size_t i) const { return slots_[i].name; }
  const std::string& pack_dir() const { return pack_dir_; }

  // What tells one file from another at the same path (see FileStamp).
  using FileStamp = storage::FileStamp;

 private:
  // A damaged pack, by its files' stamps when it was found so.
  struct Damaged {
    FileStamp index, data;
    bool listed = false;  // by the refresh under way
  };

  // Sets objects_lost_ when an id that `index` lists is in no known pack.
  void note_lost(const git::PackIndex& index);
  // Lets the known pack `serial`, whose read failed with `error`, go as a deleted one when that
  // error found an entry's bytes wrong (its files are removed then, where set_removes_damaged) or
  // its files no longer agree; whether it did. Its data file is dropped from `cache`.
  bool drop_if_damaged(uint64_t serial, const Error& error, PackDataCache& cache);
  Result<std::optional<git::ObjectKind>> read_located(size_t slot, uint32_t pos,
                                                      const git::ObjectId& id, std::string& out,
                                                      PackDataCache& cache, uint32_t depth);

  struct Known {
    std::string name;
    std::unique_ptr<PackSlot> slot;
    uint64_t serial;  // reader-wide number, the key of the delta-base cache
  };

  Result<std::optional<git::ObjectKind>> find_object_inner(const git::ObjectId& id,
                                                           std::string& out, PackDataCache& cache,
                                                           uint32_t depth);
  // `head`: the entry's header as read into head_buf_, with the first bytes of its data.
  Result<git::ObjectKind> resolve_delta(size_t slot, uint32_t pos, const git::ObjectId& id,
                                        std::string& out, PackDataCache& cache, uint32_t depth,
                                        const PackSlot::HeaderRead& head);
  // The deltas from an entry down to the first base found (a whole entry, a cached object, or an
  // object of another pack), and that base.
  struct DeltaChain;
  Result<DeltaChain> collect_delta_chain(size_t slot, uint32_t pos, const git::ObjectId& id,
                                         PackDataCache& cache, uint32_t depth,
                                         const PackSlot::HeaderRead& head);
  // Applies the chain's deltas to its base, innermost first; the outermost result goes to `out`.
  Result<git::ObjectKind> apply_delta_chain(DeltaChain& chain, std::string& out,
                                            const PackSlot::HeaderRead& head);
  // Inflates the zlib stream at `offset` of `file`, which must yield exactly `size` bytes.
  // `prefix`, when given, holds the stream's first bytes, already read.
  Result<void> inflate_entry(const PackFile& file, uint64_t offset, uint64_t size, std::string& out,
                             std::span<const uint8_t> prefix = {});

  std::string pack_dir_;
  std::vector<Known> slots_;
  std::vector<UnreadablePack> unreadable_;
  std::unordered_map<std::string, Damaged> damaged_;  // by name
  // The innermost pack whose read failed during the current find_object().
  std::optional<uint64_t> failed_serial_;
  uint64_t next_serial_ = 0;
  bool objects_lost_ = false;
  bool removes_damaged_ = false;
  std::vector<uint8_t> inflate_buf_;
  std::vector<uint8_t> head_buf_;  // an entry's header with the first bytes of its data
  std::unique_ptr<git::Inflater> inflater_;
  std::unique_ptr<DeltaBaseCache> delta_cache_;
};

}  // namespace vorlan::storage
