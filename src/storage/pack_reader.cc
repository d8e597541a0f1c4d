#include "src/storage/pack_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "src/base/dir_names.h"
#include "src/base/endian.h"
#include "src/base/io_error.h"
#include "src/base/utf8.h"
#include "src/git/delta.h"
#include "src/git/format_error.h"
#include "src/storage/damaged_pack_removal.h"
#include "src/storage/pack_check.h"

namespace vorlan::storage {

using base::PackReadError;

namespace {

constexpr size_t kInflateBufSize = 64 * 1024;
// An object's header is read together with its data in one read: the whole entry once the
// slot knows where it ends (PackSlot::entry_extent), at least a header's worth and at most
// kMaxEntryRead; until then kHeadBufSize, which most entries of a source tree's pack fit.
constexpr size_t kHeadBufSize = 4 * 1024;
constexpr size_t kMinEntryRead = 64;
constexpr size_t kMaxEntryRead = 1 << 20;
// The entries of one delta chain kept in memory between reading and applying them; past this,
// links are read with their header only and their data read again when applied.
constexpr size_t kMaxChainBytes = 16 << 20;
// Deflate expands at most about 1032:1; no zlib stream of n bytes yields more than this.
constexpr uint64_t kMaxExpansion = 1032;
// Beyond this, output memory grows only as bytes are actually produced.
constexpr uint64_t kMaxUpfront = 256ull << 20;
// Up to this declared size the output is allocated whole, without asking the file's size.
constexpr uint64_t kSmallEntry = 1ull << 20;

// The most bytes a zlib stream of `size` bytes of output takes when a common encoder wrote it
// (zlib's own bound, with room to spare). Reading no more than this at first keeps small entries
// from costing a whole buffer's copy; a longer stream is simply read on.
uint64_t first_read_bound(uint64_t size) {
  return size + (size >> 12) + (size >> 14) + (size >> 25) + 64;
}

// How many bytes to read at `offset` of `slot`'s pack to take in the entry there whole.
size_t entry_read_size(PackSlot& slot, const PackFile& file, uint64_t offset) {
  auto extent = slot.entry_extent(file, offset);
  if (!extent) return kHeadBufSize;
  return static_cast<size_t>(std::clamp<uint64_t>(*extent, kMinEntryRead, kMaxEntryRead));
}

PackReadError integrity(std::string text) {
  return PackReadError{.kind = PackReadError::Kind::kIntegrity, .text = std::move(text)};
}

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Opens a pack data file for rebuilding deltas and checks its header.
Result<std::shared_ptr<const PackFile>> open_pack_data(const std::string& path) {
  auto fail = [&](base::CausePtr source) {
    return Err(
        PackReadError{.kind = PackReadError::Kind::kDataOpen, .path = path, .source = source});
  };
  auto file = PackFile::open(path);
  if (!file) return fail(base::share_cause(file.error()));
  uint8_t header[12];
  auto n = (*file)->pread(std::span<uint8_t>(header, sizeof header), 0);
  if (!n) return fail(base::share_cause(n.error()));
  const uint32_t version = base::load_be32(header + 4);
  if (*n != sizeof header || std::memcmp(header, "PACK", 4) != 0 ||
      (version != 2 && version != 3)) {
    return fail(git::format_error("not a version 2 pack file"));
  }
  return *file;
}

// A pack whose file vanished under the reader (a repack deleted it, for example).
bool is_vanished_pack(const Error& e) {
  const auto* pr = e.get<PackReadError>();
  if (pr == nullptr) return false;
  if (pr->kind != PackReadError::Kind::kPackOpen && pr->kind != PackReadError::Kind::kDataOpen) {
    return false;
  }
  const auto* io = dynamic_cast<const base::IoError*>(pr->source.get());
  return io != nullptr && io->kind() == base::IoErrorKind::kNotFound;
}

// Whether a failed read found the bytes of an entry wrong, in a pack whose files may well still
// agree: its header does not decode, its zlib stream does not inflate (a wrong check sum
// included), stalls or yields another size than its header says, a delta in it does not apply
// to its base, or a chain of deltas loops. That is damage (a block of zeros that a crash or the
// disk left inside the file, say), as against a read the system refused or could not complete
// (kIo, kPackOpen, kDataOpen: a permission, an I/O error, too many open files), which may succeed
// later, and a chain across packs deeper than the bound, which is no fault of one pack.
bool is_entry_damage(const Error& e) {
  const auto* pr = e.get<PackReadError>();
  if (pr == nullptr) return false;
  switch (pr->kind) {
    case PackReadError::Kind::kEntryHeader:
    case PackReadError::Kind::kInflate:
    case PackReadError::Kind::kDeltaDecode:
    case PackReadError::Kind::kIntegrity:
      return true;
    default:
      return false;
  }
}

std::atomic<PackReader::IndexOpenFault> g_index_open_fault{nullptr};
std::atomic<PackReader::IndexReadHook> g_index_read_hook{nullptr};

void index_read(const std::string& index_path) {
  if (const PackReader::IndexReadHook hook = g_index_read_hook.load(); hook != nullptr) {
    hook(index_path);
  }
}

// Why a pack found in the directory was not loaded. Nothing set: it no longer exists.
struct LoadFailure {
  // Its index or data file could not be read (anything but absence): listed as unreadable.
  std::optional<PackReader::UnreadablePack> unreadable;
  // Its two files do not agree (see check_pack_pair): it holds nothing. `slot`, when its index
  // parses, tells which objects it listed; `data` is then the stamp of the data file checked
  // against it, taken from its descriptor.
  bool damaged = false;
  std::optional<PackSlot> slot;
  std::optional<PackReader::FileStamp> data;
};

PackReader::UnreadablePack unreadable_file(const std::string& path, PackReadError::Kind kind,
                                           const base::CausePtr& source) {
  const std::string text = fmt::format("{}: {}", path, source ? source->message() : std::string());
  return PackReader::UnreadablePack{
      .path = path,
      .error =
          PackReadError{.kind = kind, .source = base::make_cause(text, source, "UnreadablePack")}};
}

// Loads the slot of one pack found in the directory, once its two files are known to agree. A
// failure to read either, other than its absence, is returned as the UnreadablePack that says
// which file and why; an index that does not parse, or files that disagree, as a damaged pack.
Result<PackSlot, LoadFailure> load_found(const std::string& index_path,
                                         const std::string& pack_path) {
  if (const PackReader::IndexOpenFault fault = g_index_open_fault.load(); fault != nullptr) {
    if (const int code = fault(index_path); code != 0) {
      if (code == ENOENT) return Err(LoadFailure{});
      return Err(LoadFailure{
          .unreadable = unreadable_file(index_path, PackReadError::Kind::kIndexOpen,
                                        base::share_cause(base::IoError::from_errno(code)))});
    }
  }
  auto loaded = PackSlot::load(index_path, pack_path);
  if (loaded) index_read(index_path);
  if (!loaded) {
    const auto* pr = loaded.error().get<PackReadError>();
    const base::CausePtr source = pr != nullptr ? pr->source : base::share_cause(loaded.error());
    // An index that was read but does not parse is damaged (a power loss can leave one empty).
    const auto* io = dynamic_cast<const base::IoError*>(source.get());
    if (io == nullptr) return Err(LoadFailure{.damaged = true});
    if (io->kind() == base::IoErrorKind::kNotFound) return Err(LoadFailure{});
    return Err(LoadFailure{
        .unreadable = unreadable_file(index_path, PackReadError::Kind::kIndexOpen, source)});
  }
  auto file = PackFile::open(pack_path);
  if (!file) {
    if (file.error().kind() == base::IoErrorKind::kNotFound) return Err(LoadFailure{});
    return Err(LoadFailure{.unreadable = unreadable_file(pack_path, PackReadError::Kind::kPackOpen,
                                                         base::share_cause(file.error()))});
  }
  auto checked = check_pack_pair(loaded->index(), **file, pack_path);
  if (checked) return std::move(*loaded);
  if (pack_is_damaged(checked.error())) {
    return Err(LoadFailure{.damaged = true,
                           .slot = std::move(*loaded),
                           .data = PackReader::FileStamp::of_fd((*file)->fd())});
  }
  const auto* pr = checked.error().get<PackReadError>();
  return Err(LoadFailure{.unreadable = unreadable_file(
                             pack_path, PackReadError::Kind::kPackOpen,
                             pr != nullptr ? pr->source : base::share_cause(checked.error()))});
}

}  // namespace

void PackReader::set_index_open_fault_for_testing(IndexOpenFault fault) {
  g_index_open_fault.store(fault);
}

void PackReader::set_index_read_hook_for_testing(IndexReadHook hook) {
  g_index_read_hook.store(hook);
}

PackReader::PackReader(std::string pack_dir)
    : pack_dir_(std::move(pack_dir)),
      inflate_buf_(kInflateBufSize),
      head_buf_(kHeadBufSize),
      inflater_(std::make_unique<git::Inflater>()),
      delta_cache_(std::make_unique<DeltaBaseCache>(kDeltaBaseCacheBytes)) {}
PackReader::PackReader(PackReader&&) noexcept = default;
PackReader& PackReader::operator=(PackReader&&) noexcept = default;
PackReader::~PackReader() = default;

size_t PackReader::refresh() {
  // The known packs by name, and whether this listing shows each one's index and data file. A
  // known pack needs no status call: an entry that stays in a directory throughout a listing is
  // listed, so one missing from it was deleted (or is being deleted) meanwhile. Where packs pile
  // up, a refresh is then one pass over the names, not one status call per pack.
  struct Seen {
    bool index = false, data = false;
  };
  std::vector<Seen> seen(slots_.size());
  std::unordered_map<std::string_view, size_t> known;  // name -> slot
  known.reserve(slots_.size());
  for (size_t i = 0; i < slots_.size(); ++i) known.emplace(slots_[i].name, i);
  // A pack found in the directory that is not known yet, before it is loaded.
  struct PackCandidate {
    std::string name, index_path, pack_path;
  };
  std::vector<PackCandidate> candidates;
  unreadable_.clear();
  // Listed off the heap: an idle engine refreshes after every repack.
  const bool listed = base::for_each_dir_name(pack_dir_.c_str(), [&](std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return;
    const std::string_view ext = name.substr(dot);
    const bool is_index = ext == ".idx";
    if (!is_index && ext != ".pack") return;
    const std::string_view stem = name.substr(0, dot);
    if (auto it = known.find(stem); it != known.end()) {
      (is_index ? seen[it->second].index : seen[it->second].data) = true;
      return;
    }
    if (!is_index || stem.empty() || base::utf8_lossy(stem) != stem) return;
    // A new pack counts once its data file is there: a pack is moved into place before its index.
    std::string pack_path = pack_dir_ + "/" + std::string(stem) + ".pack";
    // A damaged pack is checked again only once one of its files changed.
    if (!damaged_.empty()) {
      if (auto it = damaged_.find(std::string(stem)); it != damaged_.end()) {
        if (FileStamp::of(pack_dir_ + "/" + std::string(name)) == it->second.index &&
            FileStamp::of(pack_path) == it->second.data) {
          it->second.listed = true;
          return;
        }
        damaged_.erase(it);
      }
    }
    struct stat st;
    if (::stat(pack_path.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        const base::IoError io = base::IoError::last();
        unreadable_.push_back(
            UnreadablePack{.path = pack_path,
                           .error = PackReadError{.kind = PackReadError::Kind::kPackOpen,
                                                  .path = pack_path,
                                                  .source = base::share_cause(io)}});
      }
      return;
    }
    candidates.push_back(
        {std::string(stem), pack_dir_ + "/" + std::string(name), std::move(pack_path)});
  });
  // A directory that does not exist holds no pack; one that cannot be read may hold any.
  if (!listed && errno != ENOENT && errno != ENOTDIR) {
    const base::IoError io = base::IoError::last();
    unreadable_.push_back(UnreadablePack{
        .path = pack_dir_,
        .error = PackReadError{
            .kind = PackReadError::Kind::kIo,
            .source = base::make_cause(fmt::format("cannot list {}: {}", pack_dir_, io.message()),
                                       base::share_cause(io), "UnreadablePackDir")}});
  }
  // Known packs whose two files were both listed stay, in their order; the others go.
  known.clear();  // its keys view the names about to move
  std::vector<Known> gone;
  {
    std::vector<Known> kept;
    kept.reserve(slots_.size() + candidates.size());
    for (size_t i = 0; i < slots_.size(); ++i) {
      (seen[i].index && seen[i].data ? kept : gone).push_back(std::move(slots_[i]));
    }
    slots_ = std::move(kept);
  }
  if (listed) {
    for (auto it = damaged_.begin(); it != damaged_.end();) {
      it = std::exchange(it->second.listed, false) ? std::next(it) : damaged_.erase(it);
    }
  }
  // Packs found damaged now: they hold nothing. What their index lists may be lost.
  std::vector<std::optional<PackSlot>> damaged;
  for (auto& c : candidates) {
    const std::optional<FileStamp> index_before = FileStamp::of(c.index_path);
    const std::optional<FileStamp> data_before = FileStamp::of(c.pack_path);
    auto loaded = load_found(c.index_path, c.pack_path);
    if (!loaded) {
      LoadFailure& failure = loaded.error();
      if (failure.unreadable) unreadable_.push_back(std::move(*failure.unreadable));
      if (failure.damaged) {
        // Remembered by the stamps of the files checked, taken from their descriptors. An index
        // that does not parse gives none: its files are remembered only when those stamped before
        // the check are still there after it.
        if (failure.slot) {
          if (failure.slot->index_stamp() && failure.data) {
            damaged_.insert_or_assign(
                c.name, Damaged{.index = *failure.slot->index_stamp(), .data = *failure.data});
          }
        } else if (index_before && data_before && FileStamp::of(c.index_path) == index_before &&
                   FileStamp::of(c.pack_path) == data_before) {
          damaged_.insert_or_assign(c.name, Damaged{.index = *index_before, .data = *data_before});
        }
        damaged.push_back(std::move(failure.slot));
      }
      continue;
    }
    slots_.push_back(
        Known{std::move(c.name), std::make_unique<PackSlot>(std::move(*loaded)), next_serial_++});
  }
  for (Known& k : gone) {
    // The index of a deleted pack stays mapped until the slot goes: one lookup of each of its
    // ids tells a merge (every id is held by a pack still here) from a loss.
    note_lost(k.slot->index());
    delta_cache_->drop_pack(k.serial);
  }
  for (const std::optional<PackSlot>& d : damaged) {
    if (!d) {
      objects_lost_ = true;  // an index that does not parse: what it listed is unknown
      continue;
    }
    note_lost(d->index());
  }
  return gone.size();
}

void PackReader::note_lost(const git::PackIndex& index) {
  for (uint32_t i = 0; i < index.count() && !objects_lost_; ++i) {
    if (!locate(index.id_at(i))) objects_lost_ = true;
  }
}

bool PackReader::drop_if_damaged(uint64_t serial, const Error& error, PackDataCache& cache) {
  size_t s = 0;
  while (s < slots_.size() && slots_[s].serial != serial) ++s;
  if (s == slots_.size()) return false;
  const std::string pack_path = slots_[s].slot->pack_path();
  const bool entry_damaged = is_entry_damage(error);
  // The files found damaged are those read, stamped through their descriptors: the index as
  // loaded, and the data file as opened. Never the files at the names now: a whole copy of the
  // pack may have been put there since, and a stamp of it would have it removed.
  const std::optional<FileStamp> index_stamp = slots_[s].slot->index_stamp();
  std::optional<FileStamp> data_stamp;
  if (entry_damaged) {
    // The slot's data file, open still or let go since (for the open-file limit, say). A delta
    // chain is read through the caller's file of the pack; when that is another file than the
    // slot's, the read may have met either, and neither is stamped: the pack is let go
    // unremembered, to be found damaged again when a read meets it.
    data_stamp = slots_[s].slot->data_stamp();
    if (auto it = cache.find(pack_path); it != cache.end() && data_stamp) {
      const std::optional<FileStamp> cached = FileStamp::of_fd(it->second->fd());
      if (!cached || cached->dev != data_stamp->dev || cached->ino != data_stamp->ino) {
        data_stamp.reset();
      }
    }
  } else {
    auto file = PackFile::open(pack_path);
    if (!file) return false;
    auto checked = check_pack_pair(slots_[s].slot->index(), **file, pack_path);
    if (checked || !pack_is_damaged(checked.error())) return false;
    data_stamp = FileStamp::of_fd((*file)->fd());
  }
  if (index_stamp && data_stamp) {
    damaged_.insert_or_assign(slots_[s].name, Damaged{.index = *index_stamp, .data = *data_stamp});
  }
  Known k = std::move(slots_[s]);
  slots_.erase(slots_.begin() + static_cast<ptrdiff_t>(s));
  note_lost(k.slot->index());
  delta_cache_->drop_pack(k.serial);
  cache.erase(pack_path);
  // Damaged inside, its files still agree: a reader loading it later would vouch for what its
  // index lists. It goes now; the objects it held count as lost already.
  if (entry_damaged && removes_damaged_ && index_stamp && data_stamp &&
      remove_damaged_pack(pack_dir_, k.name, *index_stamp, *data_stamp)) {
    damaged_.erase(k.name);
  }
  return true;
}

bool PackReader::let_go_as_damaged(const git::ObjectId& id, std::string why, PackDataCache& cache) {
  const std::optional<Location> at = locate(id);
  if (!at) return false;
  return drop_if_damaged(slots_[at->slot].serial, Error(integrity(std::move(why))), cache);
}

size_t PackReader::remove_damaged() {
  size_t removed = 0;
  for (auto it = damaged_.begin(); it != damaged_.end();) {
    if (remove_damaged_pack(pack_dir_, it->first, it->second.index, it->second.data)) {
      it = damaged_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

Result<void> PackReader::add_pack(const std::string& index_path, const std::string& pack_path) {
  PackSlot loaded = VORLAN_TRY(PackSlot::load(index_path, pack_path));
  index_read(index_path);
  std::string name = index_path.substr(index_path.rfind('/') + 1);
  if (ends_with(name, ".idx")) name.resize(name.size() - 4);
  slots_.push_back(
      Known{std::move(name), std::make_unique<PackSlot>(std::move(loaded)), next_serial_++});
  return {};
}

std::optional<PackReader::Location> PackReader::locate(const git::ObjectId& id) const {
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (auto pos = slots_[i].slot->index().lookup(id)) return Location{i, *pos};
  }
  return std::nullopt;
}

Result<std::shared_ptr<const PackFile>> PackReader::open_slot_file(size_t slot) {
  if (!slots_[slot].slot->has_open_file()) {
    size_t open = 0;
    for (const auto& k : slots_) open += k.slot->has_open_file() ? 1 : 0;
    if (open >= kMaxOpenFiles) {
      for (size_t i = slots_.size(); i-- > 0;) {
        if (slots_[i].slot->has_open_file()) {
          slots_[i].slot->close_file();
          break;
        }
      }
    }
  }
  return slots_[slot].slot->pack_file();
}

Result<std::optional<git::ObjectKind>> PackReader::find_object(const git::ObjectId& id,
                                                               std::string& out,
                                                               PackDataCache& cache) {
  failed_serial_.reset();
  auto r = find_object_inner(id, out, cache, 0);
  if (!r && is_vanished_pack(r.error())) {
    refresh();
    for (auto it = cache.begin(); it != cache.end();) {
      // Files of vanished packs stay readable, but a fresh look should not reuse them.
      it = it->second.use_count() == 1 ? cache.erase(it) : std::next(it);
    }
    failed_serial_.reset();
    r = find_object_inner(id, out, cache, 0);
  }
  // A read that fails in a pack whose files no longer agree (cut short in place, say), or that
  // finds an entry's bytes wrong, is no fault of the object: the pack is let go as a deleted one,
  // and the object looked for again (another pack may hold a copy).
  while (!r && failed_serial_) {
    const uint64_t serial = *std::exchange(failed_serial_, std::nullopt);
    if (!drop_if_damaged(serial, r.error(), cache)) break;
    r = find_object_inner(id, out, cache, 0);
  }
  return r;
}

Result<std::optional<git::ObjectKind>> PackReader::find_object_inner(const git::ObjectId& id,
                                                                     std::string& out,
                                                                     PackDataCache& cache,
                                                                     uint32_t depth) {
  if (depth > kMaxDeltaDepth) {
    return Err(PackReadError{
        .kind = PackReadError::Kind::kDeltaChainTooDeep, .oid = id.hex(), .depth = depth});
  }
  auto loc = locate(id);
  if (!loc) return std::optional<git::ObjectKind>();
  size_t s = loc->slot;
  if (depth == 0 && s != 0) {
    std::swap(slots_[0], slots_[s]);
    s = 0;
  }
  auto r = read_located(s, loc->pos, id, out, cache, depth);
  // The innermost pack whose read failed; a lookup of a delta's base in another pack comes first.
  if (!r && !failed_serial_) failed_serial_ = slots_[s].serial;
  return r;
}

Result<std::optional<git::ObjectKind>> PackReader::read_located(size_t s, uint32_t pos,
                                                                const git::ObjectId& id,
                                                                std::string& out,
                                                                PackDataCache& cache,
                                                                uint32_t depth) {
  auto file = VORLAN_TRY(open_slot_file(s));
  PackSlot& slot = *slots_[s].slot;
  const uint64_t offset = slot.index().offset_at(pos);
  const size_t want = entry_read_size(slot, *file, offset);
  if (head_buf_.size() < want) head_buf_.resize(want);
  const auto head = VORLAN_TRY(
      slot.read_entry_header_into(*file, offset, std::span<uint8_t>(head_buf_.data(), want)));
  const git::EntryHeader& h = head.header;
  if (!git::is_delta(h.type)) {
    const std::span<const uint8_t> prefix(head_buf_.data() + h.header_len,
                                          head.bytes_read - h.header_len);
    VORLAN_TRY(inflate_entry(*file, offset + h.header_len, h.size, out, prefix));
    return std::optional(static_cast<git::ObjectKind>(h.type));
  }
  git::ObjectKind kind = VORLAN_TRY(resolve_delta(s, pos, id, out, cache, depth, head));
  return std::optional(kind);
}

struct PackReader::DeltaChain {
  struct Link {
    uint64_t offset;
    git::EntryHeader header;
    size_t at = 0, len = 0;  // the entry's bytes read with its header, in `read_bytes`
  };
  std::shared_ptr<const PackFile> file;
  uint64_t serial = 0;
  std::vector<Link> links;  // from the entry asked for towards the base
  // Each entry is read whole with its header (within a budget), and its data inflated from here.
  std::vector<uint8_t> read_bytes;
  git::ObjectKind kind{};
  std::shared_ptr<const std::string> base;
  // The entry's own data starts in head_buf_ until a base in another pack is read through it.
  bool head_kept = true;
  // Objects rebuilt on a base from another pack stay out of the cache: a later hit on them would
  // skip the lookups across packs that the depth bound counts, and a chain refused when read
  // cold would be served once warm.
  bool crossed = false;

  std::span<const uint8_t> data_of(const Link& l) const {
    if (l.len <= l.header.header_len) return {};
    return std::span<const uint8_t>(read_bytes.data() + l.at + l.header.header_len,
                                    l.len - l.header.header_len);
  }
};

Result<git::ObjectKind> PackReader::resolve_delta(size_t s, uint32_t pos, const git::ObjectId& id,
                                                  std::string& out, PackDataCache& cache,
                                                  uint32_t depth,
                                                  const PackSlot::HeaderRead& head) {
  DeltaChain chain = VORLAN_TRY(collect_delta_chain(s, pos, id, cache, depth, head));
  return apply_delta_chain(chain, out, head);
}

Result<PackReader::DeltaChain> PackReader::collect_delta_chain(size_t s, uint32_t pos,
                                                               const git::ObjectId& id,
                                                               PackDataCache& cache, uint32_t depth,
                                                               const PackSlot::HeaderRead& head) {
  const std::string pack_path = slots_[s].slot->pack_path();
  DeltaChain chain;
  chain.serial = slots_[s].serial;
  if (auto it = cache.find(pack_path); it != cache.end()) {
    chain.file = it->second;
  } else {
    chain.file = VORLAN_TRY(open_pack_data(pack_path));
    cache.emplace(pack_path, chain.file);
  }
  const PackFile& file = *chain.file;
  std::unordered_set<uint64_t> visited;
  const uint64_t top = slots_[s].slot->index().offset_at(pos);
  uint64_t offset = top;
  for (;;) {
    if (const auto* hit = delta_cache_->get(chain.serial, offset)) {
      chain.kind = hit->kind;
      chain.base = hit->bytes;
      return chain;
    }
    if (!visited.insert(offset).second) {
      return Err(integrity(fmt::format("delta chain of {} loops back to offset {} in {}", id.hex(),
                                       offset, pack_path)));
    }
    PackSlot& slot = *slots_[s].slot;
    DeltaChain::Link link{.offset = offset, .header = head.header};
    if (offset != top) {
      std::vector<uint8_t>& read_bytes = chain.read_bytes;
      const size_t want =
          read_bytes.size() < kMaxChainBytes ? entry_read_size(slot, file, offset) : kMinEntryRead;
      link.at = read_bytes.size();
      read_bytes.resize(link.at + want);
      const auto read = VORLAN_TRY(slot.read_entry_header_into(
          file, offset, std::span<uint8_t>(read_bytes.data() + link.at, want)));
      read_bytes.resize(link.at + read.bytes_read);
      link.header = read.header;
      link.len = read.bytes_read;
    }
    const git::EntryHeader& h = link.header;
    if (!git::is_delta(h.type)) {
      auto bytes = std::make_shared<std::string>();
      VORLAN_TRY(inflate_entry(file, offset + h.header_len, h.size, *bytes, chain.data_of(link)));
      chain.kind = static_cast<git::ObjectKind>(h.type);
      delta_cache_->put(chain.serial, offset, chain.kind, bytes);
      chain.base = std::move(bytes);
      return chain;
    }
    chain.links.push_back(link);
    if (h.type == git::EntryType::kOfsDelta) {
      offset = h.base_offset;
      continue;
    }
    if (auto base_pos = slot.index().lookup(h.base_id)) {
      offset = slot.index().offset_at(*base_pos);
      continue;
    }
    // The base lives in another pack of this reader.
    chain.head_kept = false;
    chain.crossed = true;
    auto bytes = std::make_shared<std::string>();
    auto found = VORLAN_TRY(find_object_inner(h.base_id, *bytes, cache, depth + 1));
    if (!found) {
      return Err(PackReadError{.kind = PackReadError::Kind::kDeltaBaseNotFound,
                               .base_id = h.base_id.hex(),
                               .original_id = id.hex()});
    }
    chain.kind = *found;
    chain.base = std::move(bytes);
    return chain;
  }
}

Result<git::ObjectKind> PackReader::apply_delta_chain(DeltaChain& chain, std::string& out,
                                                      const PackSlot::HeaderRead& head) {
  if (chain.links.empty()) {
    out.assign(*chain.base);
    return chain.kind;
  }
  // The objects on the way are bases of the next and are kept in the cache; the one asked for
  // goes straight to `out`: it is rarely anyone's base, and caching it would push bases out.
  std::shared_ptr<const std::string> base = std::move(chain.base);
  std::string delta;
  for (size_t i = chain.links.size(); i-- > 0;) {
    const DeltaChain::Link& link = chain.links[i];
    std::span<const uint8_t> prefix = chain.data_of(link);
    if (i == 0 && chain.head_kept) {
      prefix = std::span<const uint8_t>(head_buf_.data() + head.header.header_len,
                                        head.bytes_read - head.header.header_len);
    }
    VORLAN_TRY(inflate_entry(*chain.file, link.offset + link.header.header_len, link.header.size,
                             delta, prefix));
    std::shared_ptr<std::string> result;
    if (i != 0) result = std::make_shared<std::string>();
    auto applied = git::apply_delta(*base, delta, i != 0 ? *result : out);
    if (!applied) {
      return Err(
          PackReadError{.kind = PackReadError::Kind::kDeltaDecode, .source = applied.error()});
    }
    if (i == 0) break;
    if (!chain.crossed) delta_cache_->put(chain.serial, link.offset, chain.kind, result);
    base = std::move(result);
  }
  return chain.kind;
}

Result<void> PackReader::inflate_entry(const PackFile& file, uint64_t offset, uint64_t size,
                                       std::string& out, std::span<const uint8_t> prefix) {
  // The declared size is untrusted: past a small size, allocate no more than the pack's remaining
  // bytes could expand to, and past a cap only what is produced.
  uint64_t upfront = size;
  if (size > kSmallEntry) {
    uint64_t available = 0;
    if (auto total = file.size(); total && *total > offset) available = *total - offset;
    uint64_t bound =
        available > UINT64_MAX / kMaxExpansion ? UINT64_MAX : available * kMaxExpansion;
    upfront = std::min({size, bound + 64, kMaxUpfront});
  }
  out.clear();
  out.resize(static_cast<size_t>(upfront));
  inflater_->reset();
  uint64_t consumed = 0, produced = 0;
  for (;;) {
    if (produced == out.size() && produced < size) {
      out.resize(
          static_cast<size_t>(std::min<uint64_t>(size, std::max<uint64_t>(out.size() * 2, 4096))));
    }
    const uint8_t* in = prefix.data() + consumed;
    size_t in_len = consumed < prefix.size() ? prefix.size() - consumed : 0;
    if (in_len == 0) {
      const uint64_t bound = first_read_bound(size);
      const size_t want = static_cast<size_t>(
          consumed < bound ? std::min<uint64_t>(inflate_buf_.size(), bound - consumed)
                           : inflate_buf_.size());
      auto n = file.pread(std::span<uint8_t>(inflate_buf_.data(), want), offset + consumed);
      if (!n)
        return Err(PackReadError{.kind = PackReadError::Kind::kIo,
                                 .source = base::share_cause(n.error())});
      if (*n == 0) return Err(integrity("unexpected EOF during pack entry inflation"));
      in = inflate_buf_.data();
      in_len = *n;
    }
    auto step = inflater_->inflate(in, in_len, out.data() + produced, out.size() - produced);
    if (!step) {
      return Err(PackReadError{.kind = PackReadError::Kind::kInflate,
                               .source = base::share_cause(step.error())});
    }
    consumed += step->consumed;
    produced += step->produced;
    if (step->stream_end) {
      if (produced != size) {
        return Err(
            integrity(fmt::format("inflate produced {} bytes, expected {}", produced, size)));
      }
      out.resize(static_cast<size_t>(produced));
      return {};
    }
    if (step->consumed == 0 && step->produced == 0 &&
        !(produced == out.size() && produced < size)) {
      return Err(integrity("inflate stalled (zero progress)"));
    }
  }
}

Result<std::vector<BaseEntry>> PackReader::iter_base_entries(size_t s) {
  auto file = VORLAN_TRY(open_slot_file(s));
  const PackSlot& slot = *slots_[s].slot;
  const git::PackIndex& idx = slot.index();
  std::vector<BaseEntry> entries;
  entries.reserve(idx.count());
  for (uint32_t pos = 0; pos < idx.count(); ++pos) {
    entries.push_back({idx.id_at(pos), idx.offset_at(pos), idx.crc_at(pos)});
    git::EntryHeader h = VORLAN_TRY(slot.read_entry_header(*file, pos));
    if (git::is_delta(h.type)) return Err(slot.delta_entry_error(entries.back().offset));
  }
  std::sort(entries.begin(), entries.end(),
            [](const BaseEntry& a, const BaseEntry& b) { return a.offset < b.offset; });
  return entries;
}

}  // namespace vorlan::storage
