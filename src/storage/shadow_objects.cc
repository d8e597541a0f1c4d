#include "src/storage/shadow_objects.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "src/base/thread.h"
#include "src/base/unique_fd.h"
#include "src/git/sha1.h"
#include "src/git/zlib_codec.h"
#include "src/storage/dir_stamp.h"
#include "src/storage/loose_object.h"
#include "src/storage/pack_reader.h"
#include "src/storage/pack_writer.h"

namespace vorlan::storage {
namespace {

base::UniqueFd open_dir(const std::string& dir) {
  return base::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

struct ShadowObjects::PackState {
  // The shadow repository's packs are the program's own: one found damaged inside goes at once.
  explicit PackState(std::string dir) : pack_dir(dir), reader(std::move(dir)) {
    reader.set_removes_damaged(true);
  }

  std::string pack_dir;
  PackReader reader;
  PackDataCache cache;
  DirStamp stamp;  // the directory's status at the last listing
  git::Inflater inflater;
  std::vector<uint8_t> loose_buf;
  // The pack directory the loaded packs came from, held open; `lost` once a held one was found
  // removed, until the next ShadowObjects::begin_pass().
  base::UniqueFd anchor;
  bool lost = false;
  // A loose file that held another object than its name says was removed: a loss to judge.
  bool damaged_loose = false;

  // Re-reads the directory: the reader keeps packs still present, loads new ones and drops
  // vanished ones. The directory's status is taken first, so a change during the listing shows
  // as a changed status next time.
  Result<void> list() {
    hold_dir();
    VORLAN_TRY(stamp.take(pack_dir));
    reader.refresh();
    cache.clear();
    return {};
  }

  // The object from the loaded packs. What a pack gives is hashed, as git does when it parses an
  // object: an entry whose zlib stream inflates whole to other bytes, or whose header names
  // another type (a bit flipped there), reads as the wrong object, and no read of the pack itself
  // can tell. Its pack is let go as damaged (its files removed), and the next pack that lists the
  // id is asked.
  Result<std::optional<StoredObject>> find(const git::ObjectId& id) {
    std::string bytes;
    for (;;) {
      auto kind = VORLAN_TRY(reader.find_object(id, bytes, cache));
      if (!kind) return std::optional<StoredObject>();
      auto hashed = git::hash_object(*kind, bytes);
      if (!hashed || *hashed == id) return StoredObject{.kind = *kind, .bytes = std::move(bytes)};
      if (!reader.let_go_as_damaged(id,
                                    fmt::format("object {} reads as the {} {}", id.hex(),
                                                git::kind_name(*kind), hashed->hex()),
                                    cache)) {
        return std::optional<StoredObject>();
      }
    }
  }

  bool holds(const git::ObjectId& id) const { return reader.locate(id).has_value(); }

  // Loads a pack this store has just written, unless it is known already.
  Result<void> add(const std::string& pack_path) {
    std::string stem = pack_path.substr(0, pack_path.size() - 5);
    std::string name = stem.substr(stem.rfind('/') + 1);
    for (size_t i = 0; i < reader.slot_count(); ++i) {
      if (reader.name(i) == name) return {};
    }
    VORLAN_TRY(reader.add_pack(stem + ".idx", pack_path));
    if (!anchor) anchor = open_dir(pack_dir);
    return {};
  }

  // Whether the held directory has been removed: held open it keeps its inode number, so
  // another directory at the path, or none, means it was removed, even where a file system
  // counts the links of directories its own way.
  bool anchor_removed() const {
    if (!anchor) return false;
    struct stat held, now;
    if (::fstat(anchor.get(), &held) != 0) return true;
    if (held.st_nlink == 0 || ::stat(pack_dir.c_str(), &now) != 0) return true;
    return now.st_dev != held.st_dev || now.st_ino != held.st_ino;
  }

  // Holds the directory as it is now (nothing when it does not exist), noting first whether the
  // one held before was removed.
  void hold_dir() {
    if (anchor_removed()) lost = true;
    anchor = open_dir(pack_dir);
  }
};

ShadowObjects::ShadowObjects(std::string objects_dir)
    : objects_dir_(std::move(objects_dir)),
      packs_(std::make_unique<PackState>(objects_dir_ + "/pack")) {}
ShadowObjects::ShadowObjects(ShadowObjects&&) noexcept = default;
ShadowObjects& ShadowObjects::operator=(ShadowObjects&&) noexcept = default;
ShadowObjects::~ShadowObjects() = default;

Result<bool> ShadowObjects::rescan_if_changed() {
  if (!VORLAN_TRY(packs_->stamp.changed(packs_->pack_dir))) return false;
  ++listings_;
  VORLAN_TRY(packs_->list());
  return true;
}

Result<void> ShadowObjects::refresh_packs() {
  ++listings_;
  return packs_->list();
}

Result<bool> ShadowObjects::begin_pass() {
  const bool removed = pack_dir_removed();
  if (removed) {
    ++listings_;
    VORLAN_TRY(packs_->list());
  } else {
    VORLAN_TRY(rescan_if_changed());
  }
  packs_->lost = false;
  return removed;
}

bool ShadowObjects::pack_dir_removed() const { return packs_->lost || packs_->anchor_removed(); }

bool ShadowObjects::packs_let_go() const {
  return packs_->reader.objects_lost() || packs_->damaged_loose;
}

void ShadowObjects::clear_packs_let_go() {
  packs_->reader.take_objects_lost();
  packs_->damaged_loose = false;
}

Result<std::optional<StoredObject>> ShadowObjects::find_on_disk(const git::ObjectId& id) {
  if (auto hit = VORLAN_TRY(packs_->find(id))) return hit;
  auto kind = VORLAN_TRY(read_loose_object(objects_dir_, id, packs_->loose_buf, packs_->inflater));
  if (kind) {
    StoredObject object{.kind = *kind,
                        .bytes = std::string(packs_->loose_buf.begin(), packs_->loose_buf.end())};
    auto hashed = git::hash_object(object.kind, object.bytes);
    if (!hashed || *hashed == id) return object;
    // A loose file that is another object is as damaged as such a pack entry: it goes, so that no
    // later look vouches for the id by the file's presence, and counts as a loss.
    (void)::unlink(loose_object_path(objects_dir_, id).c_str());
    packs_->damaged_loose = true;
  }
  bool listed = VORLAN_TRY(rescan_if_changed());
  if (listed) {
    if (auto hit = VORLAN_TRY(packs_->find(id))) return hit;
  }
  if (packs_->reader.unreadable().empty()) return std::optional<StoredObject>();
  // A pack that could not be loaded may hold the object: it is tried again (it may load now),
  // and while one still does not, the miss says nothing.
  if (!listed) {
    ++listings_;
    VORLAN_TRY(packs_->list());
    if (auto hit = VORLAN_TRY(packs_->find(id))) return hit;
  }
  if (!packs_->reader.unreadable().empty()) return Err(packs_->reader.unreadable().front().error);
  return std::optional<StoredObject>();
}

Result<std::optional<StoredObject>> ShadowObjects::find(const git::ObjectId& id) {
  if (auto it = overlay_.find(id); it != overlay_.end()) return it->second;
  return find_on_disk(id);
}

Result<std::optional<StoredObject>> ShadowObjects::find_loaded(const git::ObjectId& id) {
  if (auto it = overlay_.find(id); it != overlay_.end()) return it->second;
  return packs_->find(id);
}

bool ShadowObjects::contains(const git::ObjectId& id) {
  if (overlay_.contains(id) || packs_->holds(id) || loose_object_exists(objects_dir_, id)) {
    return true;
  }
  auto rescanned = rescan_if_changed();
  return rescanned && *rescanned && packs_->holds(id);
}

namespace {

Result<git::ObjectId> object_id_of(git::ObjectKind kind, std::string_view bytes) {
  auto id = git::hash_object(kind, bytes);
  if (!id) {
    return Err(base::ObjectError{
        .kind = base::ObjectError::Kind::kWrite,
        .source = base::make_cause(id.error().message(), nullptr, "Sha1CollisionError")});
  }
  return *id;
}

// The pack entries of `objects`, in order, encoded by PackWriter::encode_entry on up to
// kMaxFlushThreads threads (the calling one among them) that take objects from a shared counter.
// The first failure is returned once every thread has ended.
Result<std::vector<std::string>> encode_entries(
    std::span<const std::pair<const git::ObjectId, StoredObject>* const> objects) {
  std::vector<std::string> out(objects.size());
  std::atomic<size_t> next{0};
  std::mutex failure_mu;
  std::optional<Error> failure;
  auto drain = [&] {
    git::Deflater deflater;
    for (size_t i = next.fetch_add(1, std::memory_order_relaxed); i < objects.size();
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      const StoredObject& object = objects[i]->second;
      if (auto r = PackWriter::encode_entry(object.kind, object.bytes, deflater, out[i]); !r) {
        std::lock_guard lock(failure_mu);
        if (!failure) failure = std::move(r).error();
        next.store(objects.size(), std::memory_order_relaxed);
      }
    }
  };
  {
    base::ScopedThreads helpers;
    const size_t workers = std::min(base::worker_threads(ShadowObjects::kMaxFlushThreads, 2),
                                    objects.size() / ShadowObjects::kObjectsPerFlushThread + 1);
    for (size_t w = 1; w < workers; ++w) {
      if (!helpers.try_spawn(fmt::format("pack-encode-{}", w), drain)) break;
    }
    drain();
    helpers.join();
  }
  if (failure) return Err(std::move(*failure));
  return out;
}

}  // namespace

Result<git::ObjectId> ShadowObjects::write_deduped(git::ObjectKind kind, std::string_view bytes) {
  git::ObjectId id = VORLAN_TRY(object_id_of(kind, bytes));
  if (!contains(id)) overlay_.emplace(id, StoredObject{.kind = kind, .bytes = std::string(bytes)});
  return id;
}

Result<git::ObjectId> ShadowObjects::write(git::ObjectKind kind, std::string_view bytes) {
  git::ObjectId id = VORLAN_TRY(object_id_of(kind, bytes));
  overlay_.insert_or_assign(id, StoredObject{.kind = kind, .bytes = std::string(bytes)});
  return id;
}

const PackReader& ShadowObjects::pack_reader() const { return packs_->reader; }
PackReader& ShadowObjects::pack_reader() { return packs_->reader; }

Result<std::optional<std::string>> ShadowObjects::flush_to_pack() {
  if (overlay_.empty()) return std::optional<std::string>();
  // The overlay leaves the object access while the pack is written; on failure it comes back
  // whole, so nothing pending is lost.
  std::unordered_map<git::ObjectId, StoredObject> pending = std::move(overlay_);
  overlay_.clear();
  auto restore = [&] { overlay_ = std::move(pending); };

  PackWriter writer(objects_dir_ + "/pack", std::nullopt);
  writer.announce_entry_count(pending.size());
  if (pending.size() >= kParallelFlushObjects) {
    // Deflating is most of the work (a whole-tree snapshot flushes thousands of trees): the
    // entries are encoded on several threads, then appended in the order of the map.
    std::vector<const std::pair<const git::ObjectId, StoredObject>*> order;
    order.reserve(pending.size());
    for (const auto& item : pending) order.push_back(&item);
    auto encoded = encode_entries(order);
    if (!encoded) {
      restore();
      return Err(encoded.error());
    }
    for (size_t i = 0; i < order.size(); ++i) {
      const std::string& entry = (*encoded)[i];
      auto r = writer.copy_entry_from_slice(
          order[i]->first,
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(entry.data()), entry.size()),
          std::nullopt);
      if (!r) {
        restore();
        return Err(r.error());
      }
    }
  } else {
    for (const auto& [id, object] : pending) {
      if (auto r = writer.write_object_from_slice(object.kind, object.bytes); !r) {
        restore();
        return Err(r.error());
      }
    }
  }
  auto written = std::move(writer).finish();
  if (!written) {
    restore();
    return Err(written.error());
  }
  if (written->empty()) {
    restore();
    return Err(base::PackError{.kind = base::PackError::Kind::kWriterPoisoned,
                               .detail = "the writer finished no pack"});
  }
  std::string pack_path = written->back();
  if (auto loaded = packs_->add(pack_path); !loaded) {
    restore();
    return Err(base::ObjectError{.kind = base::ObjectError::Kind::kRefreshFailed,
                                 .source = base::share_cause(loaded.error())});
  }
  return std::optional<std::string>(std::move(pack_path));
}

}  // namespace vorlan::storage
