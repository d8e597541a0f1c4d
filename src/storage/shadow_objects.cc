#include "src/storage/shadow_objects.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "src/base/io_error.h"
#include "src/git/delta.h"
#include "src/git/format_error.h"
#include "src/git/pack_entry.h"
#include "src/git/pack_index.h"
#include "src/git/sha1.h"
#include "src/git/zlib_codec.h"
#include "src/storage/loose_object.h"
#include "src/storage/pack_writer.h"

namespace vorlan::storage {
namespace {

// Deltas may chain; a longer chain than this is refused rather than followed.
constexpr int kMaxDeltaDepth = 64;

struct DirStamp {
  bool exists = false;
  ino_t ino = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const DirStamp&) const = default;
};

int64_t ns_of(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

Result<DirStamp> stamp_of(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return DirStamp{};
    return Err(base::IoError::last());
  }
  return DirStamp{.exists = true,
                  .ino = st.st_ino,
                  .mtime_ns = ns_of(st.st_mtim),
                  .ctime_ns = ns_of(st.st_ctim)};
}

Error pack_io(int code) {
  return base::PackReadError{.kind = base::PackReadError::Kind::kIo,
                             .source = base::share_cause(base::IoError::from_errno(code))};
}

Error integrity(std::string text) {
  return base::PackReadError{.kind = base::PackReadError::Kind::kIntegrity,
                             .text = std::move(text)};
}

}  // namespace

// One loaded pack: its index mapped, its data file opened on first use.
struct LoadedPack {
  std::string name;
  std::string pack_path;
  git::PackIndex index;
  int fd = -1;

  LoadedPack(std::string n, std::string p, git::PackIndex i)
      : name(std::move(n)), pack_path(std::move(p)), index(std::move(i)) {}
  LoadedPack(const LoadedPack&) = delete;
  LoadedPack& operator=(const LoadedPack&) = delete;
  ~LoadedPack() {
    if (fd >= 0) ::close(fd);
  }
};

struct ShadowObjects::PackState {
  std::string pack_dir;
  std::vector<std::unique_ptr<LoadedPack>> packs;
  bool listed = false;
  bool racy = false;  // listed in the same clock tick as the directory's last change
  DirStamp stamp;
  git::Inflater inflater;
  std::vector<uint8_t> loose_buf;

  // Lists the directory: keeps packs still present, loads new ones, drops vanished ones. Packs
  // that fail to load are skipped.
  Result<void> list() {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    stamp = VORLAN_TRY(stamp_of(pack_dir));
    racy = stamp.exists && stamp.mtime_ns >= ns_of(now);
    listed = true;
    std::vector<std::unique_ptr<LoadedPack>> kept;
    DIR* dir = stamp.exists ? ::opendir(pack_dir.c_str()) : nullptr;
    if (dir) {
      while (struct dirent* e = ::readdir(dir)) {
        std::string_view file = e->d_name;
        if (!file.ends_with(".idx") || file.size() == 4) continue;
        std::string name(file.substr(0, file.size() - 4));
        std::string pack_path = pack_dir + "/" + name + ".pack";
        struct stat st;
        if (::stat(pack_path.c_str(), &st) != 0) continue;
        bool found = false;
        for (auto& p : packs) {
          if (p && p->name == name) {
            kept.push_back(std::move(p));
            found = true;
            break;
          }
        }
        if (found) continue;
        auto index = git::PackIndex::open(pack_dir + "/" + std::string(file));
        if (!index) continue;
        kept.push_back(std::make_unique<LoadedPack>(name, pack_path, std::move(*index)));
      }
      ::closedir(dir);
    }
    packs = std::move(kept);
    return {};
  }

  Result<void> pread_exact(LoadedPack& pack, uint64_t offset, void* out, size_t n, size_t& got) {
    if (pack.fd < 0) {
      pack.fd = ::open(pack.pack_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (pack.fd < 0) {
        return Err(base::PackReadError{.kind = base::PackReadError::Kind::kPackOpen,
                                       .path = pack.pack_path,
                                       .source = base::share_cause(base::IoError::last())});
      }
    }
    got = 0;
    while (got < n) {
      ssize_t r = ::pread(pack.fd, static_cast<char*>(out) + got, n - got,
                          static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Err(pack_io(errno));
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return {};
  }

  // Inflates the zlib stream at `offset` into exactly `size` bytes.
  Result<std::string> inflate_at(LoadedPack& pack, uint64_t offset, uint64_t size) {
    inflater.reset();
    std::string out;
    std::vector<char> in(64 * 1024);
    char chunk[64 * 1024];
    bool end = false;
    while (!end) {
      size_t got = 0;
      VORLAN_TRY(pread_exact(pack, offset, in.data(), in.size(), got));
      if (got == 0) return Err(integrity(fmt::format("truncated pack {}", pack.pack_path)));
      size_t used = 0;
      while (used < got && !end) {
        auto step = inflater.inflate(in.data() + used, got - used, chunk, sizeof chunk);
        if (!step) {
          return Err(base::PackReadError{.kind = base::PackReadError::Kind::kInflate,
                                         .source = base::share_cause(step.error())});
        }
        used += step->consumed;
        out.append(chunk, step->produced);
        end = step->stream_end;
        if (out.size() > size) {
          return Err(integrity(fmt::format("entry in {} inflates past its size", pack.pack_path)));
        }
        if (step->consumed == 0 && step->produced == 0) break;
      }
      offset += used;
    }
    if (out.size() != size) {
      return Err(integrity(fmt::format("entry in {} inflates short of its size", pack.pack_path)));
    }
    return out;
  }

  Result<StoredObject> read_at(LoadedPack& pack, uint64_t offset, int depth) {
    if (depth > kMaxDeltaDepth) {
      return Err(integrity(fmt::format("delta chain too deep in {}", pack.pack_path)));
    }
    uint8_t head[git::kMaxEntryHeaderSize];
    size_t got = 0;
    VORLAN_TRY(pread_exact(pack, offset, head, sizeof head, got));
    if (got == 0) {
      return Err(base::PackReadError{
          .kind = base::PackReadError::Kind::kEntryHeader,
          .entry_header = {.kind = base::EntryHeaderError::Kind::kEmptyRead, .offset = offset}});
    }
    auto header = git::decode_entry_header(head, got, offset);
    if (!header) {
      return Err(base::PackReadError{.kind = base::PackReadError::Kind::kEntryHeader,
                                     .entry_header = {.kind = base::EntryHeaderError::Kind::kParse,
                                                      .offset = offset,
                                                      .source = header.error()}});
    }
    std::string data = VORLAN_TRY(inflate_at(pack, offset + header->header_len, header->size));
    if (!git::is_delta(header->type)) {
      return StoredObject{.kind = static_cast<git::ObjectKind>(header->type),
                          .bytes = std::move(data)};
    }
    StoredObject base;
    if (header->type == git::EntryType::kOfsDelta) {
      base = VORLAN_TRY(read_at(pack, header->base_offset, depth + 1));
    } else {
      auto found = VORLAN_TRY(find(header->base_id, depth + 1));
      if (!found) {
        return Err(base::PackReadError{.kind = base::PackReadError::Kind::kDeltaBaseNotFound,
                                       .base_id = header->base_id.hex(),
                                       .original_id = std::string()});
      }
      base = std::move(*found);
    }
    std::string result;
    if (auto r = git::apply_delta(base.bytes, data, result); !r) {
      return Err(base::PackReadError{.kind = base::PackReadError::Kind::kDeltaDecode,
                                     .source = r.error()});
    }
    return StoredObject{.kind = base.kind, .bytes = std::move(result)};
  }

  // The object from the first loaded pack that holds it.
  Result<std::optional<StoredObject>> find(const git::ObjectId& id, int depth = 0) {
    for (auto& pack : packs) {
      auto pos = pack->index.lookup(id);
      if (!pos) continue;
      uint64_t offset = pack->index.offset_at(*pos);
      if (offset == git::PackIndex::kBadOffset) {
        return Err(integrity(fmt::format("bad offset for {} in {}", id.hex(), pack->pack_path)));
      }
      return std::optional<StoredObject>(VORLAN_TRY(read_at(*pack, offset, depth)));
    }
    return std::optional<StoredObject>();
  }

  // Loads one pack in front of the others; a failure is the pack index's error.
  Result<void, base::CausePtr> add(const std::string& pack_path) {
    std::string stem = pack_path.substr(0, pack_path.size() - 5);
    auto index = git::PackIndex::open(stem + ".idx");
    if (!index) return std::unexpected(index.error());
    std::string name = stem.substr(stem.rfind('/') + 1);
    std::erase_if(packs, [&](const auto& p) { return p->name == name; });
    packs.insert(packs.begin(), std::make_unique<LoadedPack>(name, pack_path, std::move(*index)));
    return {};
  }

  bool holds(const git::ObjectId& id) const {
    for (const auto& pack : packs) {
      if (pack->index.lookup(id)) return true;
    }
    return false;
  }
};

ShadowObjects::ShadowObjects(std::string objects_dir)
    : objects_dir_(std::move(objects_dir)), packs_(std::make_unique<PackState>()) {
  packs_->pack_dir = objects_dir_ + "/pack";
}
ShadowObjects::ShadowObjects(ShadowObjects&&) noexcept = default;
ShadowObjects& ShadowObjects::operator=(ShadowObjects&&) noexcept = default;
ShadowObjects::~ShadowObjects() = default;

Result<bool> ShadowObjects::rescan_if_changed() {
  if (packs_->listed && !packs_->racy) {
    DirStamp now = VORLAN_TRY(stamp_of(packs_->pack_dir));
    if (now == packs_->stamp) return false;
  }
  ++listings_;
  VORLAN_TRY(packs_->list());
  return true;
}

Result<void> ShadowObjects::refresh_packs() {
  ++listings_;
  return packs_->list();
}

Result<std::optional<StoredObject>> ShadowObjects::find_on_disk(const git::ObjectId& id) {
  if (auto hit = VORLAN_TRY(packs_->find(id))) return hit;
  auto kind = VORLAN_TRY(read_loose_object(objects_dir_, id, packs_->loose_buf, packs_->inflater));
  if (kind) {
    return StoredObject{.kind = *kind,
                        .bytes = std::string(packs_->loose_buf.begin(), packs_->loose_buf.end())};
  }
  if (VORLAN_TRY(rescan_if_changed())) return packs_->find(id);
  return std::optional<StoredObject>();
}

Result<std::optional<StoredObject>> ShadowObjects::find(const git::ObjectId& id) {
  if (auto it = overlay_.find(id); it != overlay_.end()) return it->second;
  return find_on_disk(id);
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

Result<std::optional<std::string>> ShadowObjects::flush_to_pack() {
  if (overlay_.empty()) return std::optional<std::string>();
  // The overlay leaves the object access while the pack is written; on failure it comes back
  // whole, so nothing pending is lost.
  std::unordered_map<git::ObjectId, StoredObject> pending = std::move(overlay_);
  overlay_.clear();
  auto restore = [&] { overlay_ = std::move(pending); };

  PackWriter writer(objects_dir_ + "/pack", std::nullopt);
  for (const auto& [id, object] : pending) {
    if (auto r = writer.write_object_from_slice(object.kind, object.bytes); !r) {
      restore();
      return Err(r.error());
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
                                 .source = loaded.error()});
  }
  return std::optional<std::string>(std::move(pack_path));
}

}  // namespace vorlan::storage
