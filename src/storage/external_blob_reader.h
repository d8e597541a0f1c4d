// ExternalBlobReader reads objects from object directories that other programs write: the working
// tree's own repository, its submodules and the blob store. It tells whether an object exists
// there and reads it whole, never writing anything.
//
// Each source (one object directory) sees its packs through a PackReader that is refreshed once
// when the source is added and afterwards only on a miss, at most once per the source's cool-down
// (5 s for repositories and submodules, 30 s for the blob store), so repeated misses stay cheap;
// expire_rescan_cooldown makes a source's next miss refresh at once (for a directory whose packs
// the caller has just changed itself). Loose objects are looked up on every call.
//
// Ownership: one thread at a time (the engine thread that owns the shadow repository); not
// thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/base/result.h"
#include "src/git/object_id.h"
#include "src/git/zlib_codec.h"
#include "src/storage/dir_stamp.h"
#include "src/storage/pack_reader.h"

namespace vorlan::storage {

class ExternalBlobReader {
 public:
  using Clock = std::chrono::steady_clock;

  // `now` is the monotonic clock; tests pass their own.
  explicit ExternalBlobReader(std::function<Clock::time_point()> now = &Clock::now);

  // Appends a source over `objects_dir` (its "pack" subdirectory is read at once). A missing
  // directory is simply empty.
  void add_source(std::string objects_dir, uint64_t cooldown_secs);

  // The first source whose directory equals `objects_dir` (compared component by component, so
  // a trailing "/" does not matter) refreshes at its next miss. No such source: nothing happens.
  void expire_rescan_cooldown(const std::string& objects_dir);

  // The first source whose directory equals `objects_dir` (as above) re-reads its pack directory
  // now and restarts its cool-down: packs deleted since are let go (their descriptors and maps
  // closed), new ones loaded. No such source: nothing happens.
  void refresh_source(const std::string& objects_dir);

  // Once per snapshot pass: each source whose pack directory changed since it was last read (its
  // status differs, or it was read in the same clock tick as its last change) is read again now,
  // so that packs deleted since are let go, and its cool-down restarts. One status call per
  // source when nothing changed.
  void refresh_changed();
  // Every source re-reads its pack directory now and restarts its cool-down: the fresh look that
  // must come before an object is judged absent, as git reads its list of packs again when a
  // lookup misses. Another program on the same storage may have added a pack a moment ago, and
  // a cool-down must never turn that into a loss.
  void refresh_all();
  // Whether a source let go of a pack holding objects that none of its packs holds now (deleted
  // by someone freeing space, not merged by a repack), since the last take_objects_lost(): an
  // object this reader vouched for before may be gone. take_objects_lost() clears it.
  bool objects_lost() const;
  bool take_objects_lost();

  // Whether any source holds the object: from the pack indexes and file status only.
  bool contains(const git::ObjectId& id);
  // contains() for each of `ids`, in order. From kLooseListingThreshold ids left to look for
  // among a source's loose objects, that source's fan-out directories are listed once instead of
  // one status call per id; sources are refreshed at most once for the whole batch.
  std::vector<bool> contains_each(std::span<const git::ObjectId> ids);
  static constexpr size_t kLooseListingThreshold = 1024;

  // The object's kind with its bytes in `out`, or nothing when no source holds it. A failure of
  // one source is returned only when no other source has the object.
  Result<std::optional<git::ObjectKind>> read_object(const git::ObjectId& id, std::string& out,
                                                     PackDataCache& cache);

  // Lets the pack that read_object() took `id` from (the first source's whose packs list it) go
  // as damaged (PackReader::let_go_as_damaged), for a caller that found the object wrong: its
  // content does not hash to `id`. The objects it held count as lost (objects_lost()). Whether a
  // source's packs listed it.
  bool let_go_damaged(const git::ObjectId& id, std::string why, PackDataCache& cache);

  size_t source_count() const { return sources_.size(); }
  // The pack reader of source `i` (in the order the sources were added), for raw entry copies.
  PackReader& source_packs(size_t i) { return sources_[i].reader; }
  // The pack reader of the first source whose directory equals `objects_dir` (as above); null
  // when there is none.
  const PackReader* packs_of(const std::string& objects_dir) const;
  PackReader* packs_of(const std::string& objects_dir);

 private:
  struct Source {
    std::string objects_dir;
    PackReader reader;
    Clock::duration cooldown;
    Clock::time_point next_rescan;
    DirStamp stamp;  // the pack directory's status when it was last read

    // Reads the pack directory again, its status first, so that a change during the listing
    // shows as a changed status next time.
    void refresh();
  };

  bool in_packs(const git::ObjectId& id) const;
  // Refreshes every source whose cool-down has passed; true when one was refreshed.
  bool rescan_due_sources();
  // First pack hit in source order; a failure is kept in `failure` (the first one only).
  std::optional<git::ObjectKind> find_in_packs(const git::ObjectId& id, std::string& out,
                                               PackDataCache& cache, std::optional<Error>& failure);

  std::function<Clock::time_point()> now_;
  std::vector<Source> sources_;
  git::Inflater inflater_;
};

}  // namespace vorlan::storage
