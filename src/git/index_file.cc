#include "src/git/index_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "src/base/endian.h"
#include "src/base/mapped_file.h"
#include "src/base/posix_io.h"
#include "src/base/rel_path.h"
#include "src/base/thread.h"
#include "src/git/ewah_bitmap.h"
#include "src/git/sha1.h"
#include "src/git/trailer_sha1.h"

namespace vorlan::git {
namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kTrailerSize = ObjectId::kSize;
// Stat data, mode, id and the flags word of one on-disk entry.
constexpr size_t kEntryFixedSize = 62;
constexpr uint32_t kNameMask = 0x0FFF;
constexpr uint32_t kModeTypeMask = 0170000;
// The flags that may appear in the extended flags word: skip-worktree and intent-to-add.
constexpr uint32_t kDiskExtendedMask = IndexEntry::kExtendedFlags >> 16;
// A bound on the bytes of all entry paths together. Version 4 names copy their prefix from the
// name before, so a small hostile file could otherwise expand to any size.
constexpr uint64_t kMaxPathBytes = uint64_t{1} << 30;
// The most that is reserved for entries and their paths before the first entry is decoded: the
// index of a tree of a quarter of a million files fits, so its entries are never copied to a
// doubled array halfway through (old and new would be held together).
constexpr size_t kMaxReservedEntries = size_t{1} << 18;
constexpr size_t kMaxReservedPathBytes = size_t{8} << 20;
// Files at least this large are hashed on a thread of their own while they are decoded.
constexpr size_t kParallelHashBytes = 1 << 20;

// Index order: path bytes (unsigned, a proper prefix first), then stage.
int compare_entries(std::string_view a, unsigned a_stage, std::string_view b, unsigned b_stage) {
  const int c = a.compare(b);
  if (c != 0) return c;
  return a_stage < b_stage ? -1 : (a_stage > b_stage ? 1 : 0);
}

// Maps in, with one call, the pages of a fresh buffer that decoding is about to fill: one page
// fault per 4 KiB costs more than the decoding itself. Best effort; nothing changes if it fails.
void prefault(const void* data, size_t size) {
  constexpr uintptr_t kPage = 4096;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kPage - 1);
  if (end > begin)
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

// Git's variable-length integer of version 4 names (the offset encoding of packs): seven bits
// per byte, most significant group first, each continuation adding one.
bool read_varint(const char*& p, const char* end, uint64_t& value) {
  if (p >= end) return false;
  unsigned char c = static_cast<unsigned char>(*p++);
  uint64_t v = c & 127;
  while (c & 128) {
    if (p >= end || v >= (uint64_t{1} << 56)) return false;
    c = static_cast<unsigned char>(*p++);
    v = ((v + 1) << 7) | (c & 127);
  }
  value = v;
  return true;
}

size_t write_varint(uint64_t value, unsigned char* out16) {
  unsigned char tmp[16];
  size_t pos = sizeof tmp - 1;
  tmp[pos] = value & 127;
  while (value >>= 7) tmp[--pos] = static_cast<unsigned char>(128 | (--value & 127));
  const size_t n = sizeof tmp - pos;
  std::memcpy(out16, tmp + pos, n);
  return n;
}

// One file decoded, before a split index is folded into its shared index.
struct Decoded {
  uint32_t version = 0;
  bool sparse = false;
  ObjectId checksum;
  std::vector<IndexEntry> entries;
  std::string paths;
  bool has_link = false;
  ObjectId shared_id;
  std::string delete_bitmap;   // serialised; empty when the link carries no bitmaps
  std::string replace_bitmap;  // serialised; empty when the link carries no bitmaps
};

class Decoder {
 public:
  // `keep`, when not null, decides which entries are kept by their path; the others are checked
  // as strictly as the kept ones but leave nothing behind.
  Decoder(const std::string& path, std::string_view bytes, const IndexPathFilter* keep)
      : path_(path), bytes_(bytes), keep_(keep) {}

  // Checks the trailer and decodes. A large file is hashed on a second thread while this one
  // decodes; a checksum failure is reported in preference to what decoding found.
  Result<Decoded, IndexFileError> run() {
    if (bytes_.size() < kHeaderSize + kTrailerSize) return corrupt("file too short");
    const std::string_view body = bytes_.substr(0, bytes_.size() - kTrailerSize);
    const ObjectId trailer =
        ObjectId::from_bytes(reinterpret_cast<const uint8_t*>(bytes_.data() + body.size()));
    if (trailer.is_null()) return decode(body, trailer);
    std::optional<ObjectId> digest;
    std::optional<Result<Decoded, IndexFileError>> decoded;
    if (body.size() >= kParallelHashBytes) {
      base::ScopedThreads threads;
      // Without a thread to spare, the hash is taken on this one below.
      threads.try_spawn("index-checksum", [&] { digest = trailer_sha1(body); });
      decoded = decode(body, trailer);
      threads.join();
    }
    if (!digest) digest = trailer_sha1(body);
    if (*digest != trailer) return corrupt("checksum mismatch");
    if (!decoded) decoded = decode(body, trailer);
    return std::move(*decoded);
  }

 private:
  // Makes the path buffer `size` bytes long. Version 4 paths can outgrow what was reserved; the
  // buffer then grows by doubling but never beyond the bound on all paths, which a string's own
  // doubling would overshoot by up to half again.
  void grow_paths(size_t size) {
    std::string& paths = out_.paths;
    if (size > paths.capacity()) {
      std::string grown;
      grown.reserve(std::min<size_t>(kMaxPathBytes, std::max(size, 2 * paths.capacity())));
      grown.append(paths);
      paths.swap(grown);
    }
    paths.resize(size);
  }

  Result<Decoded, IndexFileError> decode(std::string_view body, const ObjectId& trailer) {
    out_.checksum = trailer;
    if (body.substr(0, 4) != "DIRC") return corrupt("bad signature");
    out_.version = base::load_be32(body.data() + 4);
    if (out_.version < 2 || out_.version > 4) {
      return corrupt(fmt::format("unsupported version {}", out_.version));
    }
    const uint32_t count = base::load_be32(body.data() + 8);
    // Every on-disk entry takes at least 64 bytes, which bounds what a hostile count reserves; and
    // the reservation is capped, since a file's size does not show how much of it is real (a
    // sparse file of gigabytes claims millions of entries). Beyond the caps the buffers grow as
    // entries decode, so memory follows the entries that are there.
    const size_t entries = std::min({size_t{count}, body.size() / 64 + 1, kMaxReservedEntries});
    if (keep_) return decode_entries(body, count);  // few entries kept: nothing reserved
    out_.entries.reserve(entries);
    // Every entry of versions 2 and 3 spends at least 62 bytes on other things than its name.
    const size_t fixed = out_.version == 4 ? 0 : entries * 62;
    const size_t name_bytes =
        out_.version == 4 ? body.size() * 2 : body.size() - std::min(body.size(), fixed);
    out_.paths.reserve(std::min(name_bytes, kMaxReservedPathBytes));
    prefault(out_.entries.data(), out_.entries.capacity() * sizeof(IndexEntry));
    prefault(out_.paths.data(), out_.paths.capacity());
    return decode_entries(body, count);
  }

  Result<Decoded, IndexFileError> decode_entries(std::string_view body, uint32_t count) {
    const char* p = body.data() + kHeaderSize;
    const char* const end = body.data() + body.size();
    for (uint32_t i = 0; i < count; ++i) {
      if (!decode_entry(p, end)) return corrupt(fmt::format("entry {} is malformed", i));
    }
    VORLAN_TRY(decode_extensions(std::string_view(p, static_cast<size_t>(end - p))));
    return std::move(out_);
  }

  std::unexpected<IndexFileError> corrupt(std::string detail) const {
    return Err(IndexFileError::corrupt(path_, std::move(detail)));
  }

  bool decode_entry(const char*& p, const char* end) {
    const char* const start = p;
    if (static_cast<size_t>(end - p) < kEntryFixedSize) return false;
    IndexEntry e;
    e.stat.ctime_secs = base::load_be32(p);
    e.stat.ctime_nsecs = base::load_be32(p + 4);
    e.stat.mtime_secs = base::load_be32(p + 8);
    e.stat.mtime_nsecs = base::load_be32(p + 12);
    e.stat.dev = base::load_be32(p + 16);
    e.stat.ino = base::load_be32(p + 20);
    e.mode = base::load_be32(p + 24);
    e.stat.uid = base::load_be32(p + 28);
    e.stat.gid = base::load_be32(p + 32);
    e.stat.size = base::load_be32(p + 36);
    e.id = ObjectId::from_bytes(reinterpret_cast<const uint8_t*>(p + 40));
    // Every entry git writes has a file type in its mode; one without (a run of zero bytes, such
    // as a hole in a sparse file) ends decoding here rather than a few gigabytes later.
    if ((e.mode & kModeTypeMask) == 0) return false;
    const uint32_t flags = base::load_be16(p + 60);
    p += kEntryFixedSize;
    e.flags = flags & ~kNameMask;
    if (flags & IndexEntry::kExtended) {
      if (end - p < 2) return false;
      const uint32_t extended = base::load_be16(p);
      if (extended & ~kDiskExtendedMask) return false;
      e.flags |= extended << 16;
      p += 2;
    }
    const uint32_t name_len = flags & kNameMask;
    const size_t old_size = out_.paths.size();
    size_t len = 0;
    if (out_.version == 4) {
      uint64_t strip = 0;
      if (!read_varint(p, end, strip) || strip > prev_len_) return false;
      const void* nul = std::memchr(p, 0, static_cast<size_t>(end - p));
      if (!nul) return false;
      const size_t suffix = static_cast<size_t>(static_cast<const char*>(nul) - p);
      const size_t keep = prev_len_ - strip;
      len = keep + suffix;
      if (old_size + len > kMaxPathBytes) return false;
      grow_paths(old_size + len);
      // The previous name is in the buffer, or set aside when its entry was not kept.
      const char* prev = prev_dropped_ ? dropped_.data() : out_.paths.data() + prev_start_;
      std::memcpy(out_.paths.data() + old_size, prev, keep);
      std::memcpy(out_.paths.data() + old_size + keep, p, suffix);
      p += suffix + 1;
    } else {
      if (name_len < kNameMask) {
        if (static_cast<size_t>(end - p) <= name_len || p[name_len] != '\0') return false;
        len = name_len;
      } else {
        const void* nul = std::memchr(p, 0, static_cast<size_t>(end - p));
        if (!nul) return false;
        len = static_cast<size_t>(static_cast<const char*>(nul) - p);
      }
      const size_t padded = (static_cast<size_t>(p - start) + len + 8) & ~size_t{7};
      if (static_cast<size_t>(end - start) < padded) return false;
      if (old_size + len > kMaxPathBytes) return false;
      out_.paths.append(p, len);
      p = start + padded;
    }
    // The recorded length is the name's, or 0xFFF for a name at least that long.
    if (name_len < kNameMask ? len != name_len : len < kNameMask) return false;
    if (keep_ && !(*keep_)(std::string_view(out_.paths).substr(old_size, len))) {
      // Version 4 names the next entry relative to this one.
      if (out_.version == 4) dropped_.assign(out_.paths, old_size, len);
      prev_dropped_ = true;
      prev_len_ = len;
      out_.paths.resize(old_size);
      return true;
    }
    prev_dropped_ = false;
    e.path_start = static_cast<uint32_t>(old_size);
    e.path_len = static_cast<uint32_t>(len);
    prev_start_ = old_size;
    prev_len_ = len;
    out_.entries.push_back(e);
    return true;
  }

  Result<void, IndexFileError> decode_extensions(std::string_view rest) {
    while (!rest.empty()) {
      if (rest.size() < 8) return corrupt("extension header cut short");
      const std::string_view sig = rest.substr(0, 4);
      const uint32_t size = base::load_be32(rest.data() + 4);
      if (rest.size() - 8 < size) return corrupt(fmt::format("extension {} cut short", sig));
      const std::string_view data = rest.substr(8, size);
      if (sig == "link") {
        VORLAN_TRY(decode_link(data));
      } else if (sig == "sdir") {
        out_.sparse = true;
      } else if (sig[0] < 'A' || sig[0] > 'Z') {
        // Extensions whose name starts with a capital letter are optional (the cached tree among
        // them, which is dropped on purpose); any other must be understood.
        return corrupt(fmt::format("unknown required extension {:?}", sig));
      }
      rest.remove_prefix(8 + size);
    }
    return {};
  }

  Result<void, IndexFileError> decode_link(std::string_view data) {
    if (data.size() < ObjectId::kSize) return corrupt("link extension cut short");
    out_.has_link = true;
    out_.shared_id = ObjectId::from_bytes(reinterpret_cast<const uint8_t*>(data.data()));
    data.remove_prefix(ObjectId::kSize);
    if (data.empty()) return {};
    // Split the two bitmaps apart now; they are decoded once the shared index's size is known.
    const size_t first = serialized_ewah_size(data);
    if (first == 0 || first > data.size()) return corrupt("link extension bitmap cut short");
    out_.delete_bitmap = std::string(data.substr(0, first));
    data.remove_prefix(first);
    const size_t second = serialized_ewah_size(data);
    if (second == 0 || second != data.size()) {
      return corrupt("link extension bitmap cut short");
    }
    out_.replace_bitmap = std::string(data);
    return {};
  }

  // The length of the serialised bitmap at the front of `data`, or 0 when it is cut short.
  static size_t serialized_ewah_size(std::string_view data) {
    if (data.size() < 8) return 0;
    const uint64_t words = base::load_be32(data.data() + 4);
    const uint64_t size = 8 + words * 8 + 4;
    return size <= data.size() ? static_cast<size_t>(size) : 0;
  }

  const std::string& path_;
  std::string_view bytes_;
  const IndexPathFilter* keep_;
  Decoded out_;
  size_t prev_start_ = 0;
  size_t prev_len_ = 0;
  bool prev_dropped_ = false;  // the previous entry was not kept; its name is in dropped_
  std::string dropped_;
};

Result<Decoded, IndexFileError> decode_file(const std::string& path, int fd = -1,
                                            const IndexPathFilter* keep = nullptr) {
  auto file = fd < 0 ? base::MappedFile::open(path) : base::MappedFile::map(fd);
  if (!file) return Err(IndexFileError::io(path, std::move(file).error()));
  return Decoder(path, file->bytes(), keep).run();
}

std::string shared_index_path(const std::string& path, const ObjectId& id) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return dir + "sharedindex." + id.hex();
}

// Folds a split index into its shared index: entries of the shared index marked in the replace
// bitmap take, in order, the first entries of the split file (an empty name there means "the
// same name"); those marked in the delete bitmap go; the split file's remaining entries are
// added.
Result<Decoded, IndexFileError> resolve_split(const std::string& path, Decoded split) {
  const std::string shared_path = shared_index_path(path, split.shared_id);
  auto shared_or = decode_file(shared_path);
  if (!shared_or) {
    return Err(IndexFileError::corrupt(path, "cannot load shared index " + shared_path,
                                       base::share_cause(std::move(shared_or).error())));
  }
  Decoded shared = std::move(shared_or).value();
  if (shared.has_link) return Err(IndexFileError::corrupt(path, "shared index is split itself"));
  // The name is checked even when the shared index's trailer is zero (unchecked): otherwise any
  // file of that name would be taken for the shared index it names. Git refuses it too.
  if (shared.checksum != split.shared_id) {
    return Err(IndexFileError::corrupt(path, "shared index does not match its name"));
  }
  const size_t n = shared.entries.size();
  std::vector<bool> deleted(n, false), replaced(n, false);
  if (!split.delete_bitmap.empty()) {
    std::string_view d = split.delete_bitmap, r = split.replace_bitmap;
    auto del = decode_ewah(d, n);
    if (!del) return Err(IndexFileError::corrupt(path, "delete bitmap: " + del.error()));
    auto rep = decode_ewah(r, n);
    if (!rep) return Err(IndexFileError::corrupt(path, "replace bitmap: " + rep.error()));
    deleted = std::move(*del);
    replaced = std::move(*rep);
  }
  const uint32_t offset = static_cast<uint32_t>(shared.paths.size());
  if (shared.paths.size() + split.paths.size() > kMaxPathBytes) {
    return Err(IndexFileError::corrupt(path, "paths too long"));
  }
  Decoded out;
  out.version = split.version;
  out.sparse = split.sparse || shared.sparse;
  out.checksum = split.checksum;
  out.paths = std::move(shared.paths);
  out.paths += split.paths;
  size_t next = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!replaced[i]) continue;
    if (next == split.entries.size()) {
      return Err(IndexFileError::corrupt(path, "replace bitmap names more entries than exist"));
    }
    IndexEntry e = split.entries[next++];
    const IndexEntry& base = shared.entries[i];
    if (e.path_len == 0) {
      e.path_start = base.path_start;
      e.path_len = base.path_len;
    } else {
      e.path_start += offset;
      const std::string_view paths = out.paths;
      if (paths.substr(e.path_start, e.path_len) != paths.substr(base.path_start, base.path_len)) {
        return Err(IndexFileError::corrupt(path, "replacement entry has another name"));
      }
    }
    shared.entries[i] = e;
  }
  std::vector<IndexEntry> kept;
  kept.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (!deleted[i]) kept.push_back(shared.entries[i]);
  }
  std::vector<IndexEntry> added(split.entries.begin() + static_cast<ptrdiff_t>(next),
                                split.entries.end());
  for (IndexEntry& e : added) e.path_start += offset;
  const std::string_view paths = out.paths;
  out.entries.reserve(kept.size() + added.size());
  std::merge(kept.begin(), kept.end(), added.begin(), added.end(), std::back_inserter(out.entries),
             [&](const IndexEntry& a, const IndexEntry& b) {
               return compare_entries(paths.substr(a.path_start, a.path_len), a.stage(),
                                      paths.substr(b.path_start, b.path_len), b.stage()) < 0;
             });
  return out;
}

// Our own rules for every loaded index: valid relative paths, strictly ascending order.
Result<void, IndexFileError> check_entries(const std::string& path, const Decoded& d) {
  const std::string_view paths = d.paths;
  std::string_view prev;
  unsigned prev_stage = 0;
  for (size_t i = 0; i < d.entries.size(); ++i) {
    const IndexEntry& e = d.entries[i];
    const std::string_view p = paths.substr(e.path_start, e.path_len);
    std::string_view rel = p;
    if (e.mode == IndexEntry::kModeSparseDir && rel.ends_with('/')) rel.remove_suffix(1);
    if (!base::RelPathBuf::validate(rel)) {
      return Err(IndexFileError::corrupt(path, fmt::format("entry {} has an invalid path", i)));
    }
    if (i > 0 && compare_entries(prev, prev_stage, p, e.stage()) >= 0) {
      return Err(IndexFileError::corrupt(path, fmt::format("entry {} is out of order", i)));
    }
    prev = p;
    prev_stage = e.stage();
  }
  return {};
}

// The bytes of an index file without its trailer, encoded piece by piece straight into one
// buffer: the header, every entry not flagged kRemove, and for a sparse index its markers. Each
// full buffer goes to `emit(data, size)` (which returns Result<void, IoError>), while it is still
// in the cache; returns how many bytes went.
template <typename Emit>
Result<uint64_t, base::IoError> encode_file(const std::vector<IndexEntry>& entries,
                                            std::string_view paths, uint32_t version,
                                            uint32_t count, bool sparse, const Emit& emit) {
  constexpr size_t kBufferSize = 128 * 1024;
  std::string buf(kBufferSize, '\0');
  size_t used = 0;
  uint64_t total = 0;
  auto flush = [&]() -> Result<void, base::IoError> {
    if (used == 0) return {};
    VORLAN_TRY(emit(buf.data(), used));
    total += used;
    used = 0;
    return {};
  };
  // Room for `n` more bytes in the buffer.
  auto room = [&](size_t n) -> Result<void, base::IoError> {
    if (buf.size() - used >= n) return {};
    VORLAN_TRY(flush());
    if (buf.size() < n) buf.resize(n);
    return {};
  };

  char* out = buf.data();
  std::memcpy(out, "DIRC", 4);
  base::store_be32(out + 4, version);
  base::store_be32(out + 8, count);
  used = kHeaderSize;

  std::string_view prev;
  for (const IndexEntry& e : entries) {
    if (e.removed()) continue;
    const std::string_view name = paths.substr(e.path_start, e.path_len);
    // The fixed fields (with the extended flags word), the name, its padding or a varint and NUL.
    VORLAN_TRY(room(kEntryFixedSize + 2 + name.size() + 16 + 8));
    out = buf.data() + used;
    base::store_be32(out, e.stat.ctime_secs);
    base::store_be32(out + 4, e.stat.ctime_nsecs);
    base::store_be32(out + 8, e.stat.mtime_secs);
    base::store_be32(out + 12, e.stat.mtime_nsecs);
    base::store_be32(out + 16, e.stat.dev);
    base::store_be32(out + 20, e.stat.ino);
    base::store_be32(out + 24, e.mode);
    base::store_be32(out + 28, e.stat.uid);
    base::store_be32(out + 32, e.stat.gid);
    base::store_be32(out + 36, e.stat.size);
    std::memcpy(out + 40, e.id.data(), ObjectId::kSize);
    const uint32_t ext = (e.flags & IndexEntry::kExtendedFlags) >> 16;
    const uint32_t flags = (e.flags & (IndexEntry::kAssumeValid | IndexEntry::kStageMask)) |
                           (ext ? IndexEntry::kExtended : 0) |
                           std::min<uint32_t>(static_cast<uint32_t>(name.size()), kNameMask);
    base::store_be16(out + 60, static_cast<uint16_t>(flags));
    size_t n = kEntryFixedSize;
    if (ext) {
      base::store_be16(out + 62, static_cast<uint16_t>(ext));
      n += 2;
    }
    if (version == 4) {
      // The name without the prefix it shares with the name before, ended with NUL.
      size_t common = 0;
      const size_t limit = std::min(prev.size(), name.size());
      while (common < limit && prev[common] == name[common]) ++common;
      n += write_varint(prev.size() - common, reinterpret_cast<unsigned char*>(out + n));
      std::memcpy(out + n, name.data() + common, name.size() - common);
      n += name.size() - common;
      out[n++] = '\0';
    } else {
      // The whole entry padded with NULs to a multiple of eight bytes (at least one NUL).
      const size_t padded = (n + name.size() + 8) & ~size_t{7};
      std::memcpy(out + n, name.data(), name.size());
      std::memset(out + n + name.size(), 0, padded - n - name.size());
      n = padded;
    }
    used += n;
    prev = name;
  }

  if (sparse) {
    // "sdir", then (with any entries) the end-of-entries marker: where the entries end, and the
    // digest of the names and sizes of the extensions before it.
    const uint64_t entries_end = total + used;
    VORLAN_TRY(room(8 + 8 + 4 + ObjectId::kSize));
    out = buf.data() + used;
    const char sdir[8] = {'s', 'd', 'i', 'r'};
    std::memcpy(out, sdir, sizeof sdir);
    used += sizeof sdir;
    if (count > 0) {
      out += sizeof sdir;
      std::memcpy(out, "EOIE", 4);
      base::store_be32(out + 4, 4 + ObjectId::kSize);
      base::store_be32(out + 8, static_cast<uint32_t>(entries_end));
      auto digest = sha1(std::string_view(sdir, sizeof sdir));
      if (!digest) base::internal_fault("fixed extension header hashed as a collision");
      std::memcpy(out + 12, digest->data(), ObjectId::kSize);
      used += 12 + ObjectId::kSize;
    }
  }
  VORLAN_TRY(flush());
  return total;
}

}  // namespace

IndexFileError IndexFileError::io(std::string path, base::IoError error) {
  const bool not_found = error.kind() == base::IoErrorKind::kNotFound;
  IndexFileError e(Kind::kIo, std::move(path), {}, base::share_cause(std::move(error)));
  e.not_found_ = not_found;
  return e;
}

IndexFileError IndexFileError::corrupt(std::string path, std::string detail,
                                       base::CausePtr source) {
  return IndexFileError(Kind::kCorrupt, std::move(path), std::move(detail), std::move(source));
}

std::string IndexFileError::message() const {
  switch (kind_) {
    case Kind::kIo:
      return fmt::format("cannot read index file {}", path_);
    case Kind::kCorrupt:
      return fmt::format("corrupt index file {}: {}", path_, detail_);
  }
  return {};
}

std::string IndexFileError::debug() const {
  switch (kind_) {
    case Kind::kIo:
      return fmt::format("IndexFileError::Io {{ path: {:?}, source: {} }}", path_,
                         source_ ? source_->debug() : "None");
    case Kind::kCorrupt:
      return fmt::format("IndexFileError::Corrupt {{ path: {:?}, detail: {:?} }}", path_, detail_);
  }
  return {};
}

IndexFile IndexFile::empty(std::string path) {
  IndexFile f;
  f.file_path_ = std::move(path);
  return f;
}

Result<IndexFile, IndexFileError> IndexFile::load(std::string path) {
  return load_from(-1, std::move(path));
}

Result<IndexFile, IndexFileError> IndexFile::load_from(int fd, std::string path) {
  return load_from(fd, std::move(path), IndexPathFilter());
}

Result<IndexFile, IndexFileError> IndexFile::load_from(int fd, std::string path,
                                                       const IndexPathFilter& keep) {
  Decoded d = VORLAN_TRY(decode_file(path, fd, keep ? &keep : nullptr));
  if (d.has_link && !d.shared_id.is_null()) {
    // A split file's entries replace the shared index's by position, so the split case decodes
    // every entry and filters after folding (git writes split indexes only when asked to).
    if (keep) d = VORLAN_TRY(decode_file(path, fd));
    d = VORLAN_TRY(resolve_split(path, std::move(d)));
    if (keep) {
      std::erase_if(d.entries, [&](const IndexEntry& e) {
        return !keep(std::string_view(d.paths).substr(e.path_start, e.path_len));
      });
    }
  } else if (d.has_link) {
    // A link to no shared index: the file's entries are the whole index, and no bit may be set.
    std::string_view del = d.delete_bitmap, rep = d.replace_bitmap;
    if (!del.empty() && (!decode_ewah(del, 0) || !decode_ewah(rep, 0))) {
      return Err(IndexFileError::corrupt(path, "bitmap set without a shared index"));
    }
  }
  if (!d.sparse) {
    // Directory entries belong to sparse indexes only. Git skips them elsewhere ("index entry is
    // a directory, but not sparse") and, without the tree object, lists nothing in their place;
    // they never name a blob.
    std::erase_if(d.entries,
                  [](const IndexEntry& e) { return e.mode == IndexEntry::kModeSparseDir; });
  }
  VORLAN_TRY(check_entries(path, d));
  IndexFile f;
  f.file_path_ = std::move(path);
  f.version_ = d.version;
  f.sparse_ = d.sparse;
  f.checksum_ = d.checksum;
  f.entries_ = std::move(d.entries);
  f.paths_ = std::move(d.paths);
  return f;
}

std::optional<size_t> IndexFile::find(std::string_view path, unsigned stage) const {
  const std::string_view paths = paths_;
  auto it = std::lower_bound(entries_.begin(), entries_.end(), 0, [&](const IndexEntry& e, int) {
    return compare_entries(paths.substr(e.path_start, e.path_len), e.stage(), path, stage) < 0;
  });
  if (it == entries_.end() || this->path(*it) != path || it->stage() != stage) return std::nullopt;
  return static_cast<size_t>(it - entries_.begin());
}

void IndexFile::reserve(size_t entries, size_t path_bytes) {
  // At least doubled when it grows, so that passes adding a few entries each do not copy the
  // whole index every time.
  if (entries > entries_.capacity()) {
    entries_.reserve(std::max(entries, 2 * entries_.capacity()));
  }
  if (path_bytes > paths_.capacity()) paths_.reserve(std::max(path_bytes, 2 * paths_.capacity()));
}

void IndexFile::append(std::string_view path, IndexEntry entry) {
  entry.path_start = static_cast<uint32_t>(paths_.size());
  entry.path_len = static_cast<uint32_t>(path.size());
  paths_.append(path);
  entries_.push_back(entry);
}

void IndexFile::sort_entries() {
  const std::string_view paths = paths_;
  auto less = [&](const IndexEntry& a, const IndexEntry& b) {
    return compare_entries(paths.substr(a.path_start, a.path_len), a.stage(),
                           paths.substr(b.path_start, b.path_len), b.stage()) < 0;
  };
  // Entries appended to a sorted index mostly come as a few sorted runs (a whole tree's additions
  // in path order): those are merged in linear time; anything else is sorted whole.
  constexpr size_t kMaxRuns = 8;
  std::vector<size_t> run_starts{0};
  for (size_t i = 1; i < entries_.size(); ++i) {
    if (!less(entries_[i], entries_[i - 1])) continue;
    if (run_starts.size() == kMaxRuns) {
      std::sort(entries_.begin(), entries_.end(), less);
      // Entries sorted whole lie anywhere in the path buffer: the paths are laid out again in
      // index order, so that going through the entries reads the paths in order.
      pack_paths(paths_.size());
      return;
    }
    run_starts.push_back(i);
  }
  // Each run merged into the sorted prefix before it.
  for (size_t r = 1; r < run_starts.size(); ++r) {
    const size_t end = r + 1 < run_starts.size() ? run_starts[r + 1] : entries_.size();
    std::inplace_merge(entries_.begin(), entries_.begin() + static_cast<ptrdiff_t>(run_starts[r]),
                       entries_.begin() + static_cast<ptrdiff_t>(end), less);
  }
}

size_t IndexFile::remove_flagged() {
  const size_t removed = std::erase_if(entries_, [](const IndexEntry& e) { return e.removed(); });
  if (removed == 0) return 0;
  // The paths of the entries that went stay in the buffer until they outweigh the live ones; then
  // the live paths are copied out in index order. A long-running engine whose files come and go
  // keeps a buffer of at most twice what it holds.
  size_t live = 0;
  for (const IndexEntry& e : entries_) live += e.path_len;
  if (paths_.size() - live <= live) return removed;
  pack_paths(live);
  return removed;
}

void IndexFile::pack_paths(size_t size) {
  std::string packed;
  packed.reserve(size);
  for (IndexEntry& e : entries_) {
    const auto start = static_cast<uint32_t>(packed.size());
    packed.append(paths_, e.path_start, e.path_len);
    e.path_start = start;
  }
  paths_ = std::move(packed);
}

IndexFile::Layout IndexFile::layout(uint32_t preferred_version) const {
  if (preferred_version < 2 || preferred_version > 4) {
    base::internal_fault(fmt::format("cannot write index version {}", preferred_version));
  }
  uint32_t count = 0;
  bool extended = false;
  for (const IndexEntry& e : entries_) {
    if (e.removed()) continue;
    ++count;
    extended = extended || (e.flags & IndexEntry::kExtendedFlags);
  }
  return Layout{.version = extended ? std::max<uint32_t>(preferred_version, 3) : preferred_version,
                .count = count};
}

Result<IndexWriteOutcome, base::IoError> IndexFile::write(int fd,
                                                          uint32_t preferred_version) const {
  const Layout layout = this->layout(preferred_version);
  TrailerSha1 sha;
  const uint64_t size =
      VORLAN_TRY(encode_file(entries_, paths_, layout.version, layout.count, sparse_,
                             [&](const char* data, size_t n) -> Result<void, base::IoError> {
                               sha.update(data, n);
                               return base::write_all(fd, data, n);
                             }));
  const ObjectId checksum = sha.finish();
  VORLAN_TRY(base::write_all(fd, checksum.data(), ObjectId::kSize));
  return IndexWriteOutcome{
      .version = layout.version, .checksum = checksum, .size = size, .entries = layout.count};
}

IndexWriteOutcome IndexFile::digest(uint32_t preferred_version) const {
  const Layout layout = this->layout(preferred_version);
  TrailerSha1 sha;
  auto size = encode_file(entries_, paths_, layout.version, layout.count, sparse_,
                          [&](const char* data, size_t n) -> Result<void, base::IoError> {
                            sha.update(data, n);
                            return {};
                          });
  if (!size) base::internal_fault("an index encoded in memory failed to be written");
  return IndexWriteOutcome{
      .version = layout.version, .checksum = sha.finish(), .size = *size, .entries = layout.count};
}

Result<IndexWriteOutcome, base::IoError> IndexFile::write(int fd,
                                                          const IndexWriteOutcome& digest) const {
  const uint64_t size = VORLAN_TRY(
      encode_file(entries_, paths_, digest.version, digest.entries, sparse_,
                  [&](const char* data, size_t n) { return base::write_all(fd, data, n); }));
  if (size != digest.size)
    base::internal_fault("an index changed between its digest and its write");
  VORLAN_TRY(base::write_all(fd, digest.checksum.data(), ObjectId::kSize));
  return digest;
}

void IndexFile::note_written(const IndexWriteOutcome& outcome) {
  version_ = outcome.version;
  checksum_ = outcome.checksum;
}

}  // namespace vorlan::git
