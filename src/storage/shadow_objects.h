// ShadowObjects is the object access of a shadow repository: an in-memory overlay of objects
// written since the last flush, in front of the repository's own object directory (version 2
// packs under "objects/pack", and loose objects). Objects the engine writes collect in the
// overlay and go to disk as one pack per flush.
//
// Finding nothing in the loaded packs makes the store look at the pack directory again, but only
// when the directory changed since it was last listed (its status differs, or it was listed in
// the same clock tick as its last change): a snapshot that writes ten thousand new trees misses
// ten thousand times and lists the directory at most once.
//
// Ownership: one owner, the codebase's engine thread; not thread-safe. A large flush deflates on
// scoped helper threads that end before it returns. Other processes may add and remove packs at
// any time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "src/base/result.h"
#include "src/git/object_id.h"

namespace vorlan::storage {

class PackReader;

struct StoredObject {
  git::ObjectKind kind;
  std::string bytes;
};

class ShadowObjects {
 public:
  // `objects_dir` is the repository's "objects" directory; nothing is read yet.
  explicit ShadowObjects(std::string objects_dir);
  ShadowObjects(ShadowObjects&&) noexcept;
  ShadowObjects& operator=(ShadowObjects&&) noexcept;
  ~ShadowObjects();

  // The object, from the overlay, the packs or a loose file; nothing when it is nowhere.
  // Unreadable packs or loose files are errors; so is a miss while a pack of the directory
  // cannot be loaded (see PackReader::unreadable()), since that pack may hold the object. What
  // the disk gives is hashed: a pack entry or loose file that reads as another object is damage
  // (its pack let go as damaged, the loose file removed; both count in packs_let_go()), and the
  // object is looked for elsewhere.
  Result<std::optional<StoredObject>> find(const git::ObjectId& id);
  // The object from the overlay or the packs already loaded, without looking at the disk again
  // (no loose file, no new pack); nothing when it is not there.
  Result<std::optional<StoredObject>> find_loaded(const git::ObjectId& id);
  // Whether the object is anywhere; failures read as absent.
  bool contains(const git::ObjectId& id);

  // Stores the object in the overlay unless the overlay or the object directory has it already;
  // returns its id. A detected SHA-1 collision is ObjectError::Write.
  Result<git::ObjectId> write_deduped(git::ObjectKind kind, std::string_view bytes);
  // Stores the object in the overlay without looking for it first; returns its id.
  Result<git::ObjectId> write(git::ObjectKind kind, std::string_view bytes);
  size_t pending_count() const { return overlay_.size(); }

  // From this many pending objects on, flush_to_pack deflates them on several threads (at most
  // kMaxFlushThreads, one per kObjectsPerFlushThread objects): the same objects, in the same order,
  // whatever thread deflated each.
  static constexpr size_t kParallelFlushObjects = 256;
  static constexpr size_t kMaxFlushThreads = 8;
  static constexpr size_t kObjectsPerFlushThread = 128;

  // Writes every pending object into one new pack in "objects/pack" and returns the pack's
  // path; nothing (and no file) when nothing is pending. The pack is loaded at once, without a
  // directory listing. Pack writer errors pass through; a pack that cannot be loaded afterwards
  // is ObjectError::RefreshFailed. On any failure the pending objects stay pending.
  Result<std::optional<std::string>> flush_to_pack();

  // Re-reads the pack directory now (after another writer changed it).
  Result<void> refresh_packs();

  // Once per snapshot pass, before the pass looks anything up. An object counts as present only
  // where it can still be read, yet a pack whose files were deleted still answers from its loaded
  // index. So the pack directory the loaded packs came from is held open: when it has been
  // removed since (with the whole repository, say), or the directory changed since it was listed,
  // it is listed again and vanished packs are let go. True when it had been removed: every object
  // of the repository went with it, also those that the caller's own records name. Three status
  // calls when nothing changed. Errors: a status that cannot be taken (Io).
  Result<bool> begin_pass();
  // Whether the pack directory that loaded packs came from has been removed since the last
  // begin_pass(), whatever now stands at its path: objects found in those packs are gone.
  bool pack_dir_removed() const;
  // Whether a listing of the pack directory let go of a loaded pack holding objects that no pack
  // left there holds (someone freeing space deleted it; a repack's merged packs do not count), or
  // a read found a pack or a loose file damaged, since the last clear_packs_let_go(): objects
  // this store found before may be gone, the commits of the history among them.
  bool packs_let_go() const;
  void clear_packs_let_go();

  // The reader of the pack directory: the packs loaded so far.
  const PackReader& pack_reader() const;
  PackReader& pack_reader();

  // How often the pack directory has been listed; for tests.
  uint64_t pack_dir_listings() const { return listings_; }

  const std::string& objects_dir() const { return objects_dir_; }

 private:
  struct PackState;

  // Lists the pack directory again if it changed since the last listing.
  Result<bool> rescan_if_changed();
  Result<std::optional<StoredObject>> find_on_disk(const git::ObjectId& id);

  std::string objects_dir_;
  std::unordered_map<git::ObjectId, StoredObject> overlay_;
  std::unique_ptr<PackState> packs_;
  uint64_t listings_ = 0;
};

}  // namespace vorlan::storage
