#include "src/engine/git_capture.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "src/scan/change_detection.h"
#include "src/storage/content_transform.h"
#include "src/storage/git_dir_capture.h"

namespace vorlan::engine {
namespace {

constexpr uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Whether the four bytes at `p` are ".git", ASCII case ignored ("|0x20" folds only 'G', 'I', 'T'
// onto 'g', 'i', 't' among the bytes that could match).
bool dot_git_at(const char* p) {
  return p[0] == '.' && (p[1] | 0x20) == 'g' && (p[2] | 0x20) == 'i' && (p[3] | 0x20) == 't';
}

// Calls `at(i)` for each position i of `bytes` that holds a '.', in order, until it returns true;
// eight bytes at a time, as most bytes are no dot.
template <typename At>
void for_each_dot(std::string_view bytes, const At& at) {
  const char* p = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);  // p[i] low
    const uint64_t x = word ^ (kEveryByte * '.');
    // A high bit for each byte that is '.', and possibly for a byte just above one (the borrow);
    // each candidate is checked below.
    uint64_t dots = (x - kEveryByte) & ~x & kHighBits;
    while (dots != 0) {
      const size_t k = i + static_cast<size_t>(std::countr_zero(dots) / 8);
      if (p[k] == '.' && at(k)) return;
      dots &= dots - 1;
    }
  }
  for (; i < n; ++i) {
    if (p[i] == '.' && at(i)) return;
  }
}

// The position of the first component of `path` that is ".git" (ASCII case ignored), or npos.
size_t first_dot_git_component(std::string_view path) {
  const char* p = path.data();
  const size_t n = path.size();
  size_t found = std::string_view::npos;
  for_each_dot(path, [&](size_t i) {
    if ((i == 0 || p[i - 1] == '/') && i + 4 <= n && dot_git_at(p + i) &&
        (i + 4 == n || p[i + 4] == '/')) {
      found = i;
    }
    return found != std::string_view::npos;
  });
  return found;
}

// Where an index's path bytes may hold a ".git" component: one bit per 64-byte block, set when a
// ".git" (ASCII case ignored, whatever surrounds it) begins in the block. Read in one sequential
// sweep that compares sixteen positions at once, so that the entries' paths, scattered over the
// bytes in the order they were added, are looked at only where a block says so.
class DotGitBlocks {
 public:
  explicit DotGitBlocks(std::string_view bytes) : bits_((bytes.size() >> kShift) / 64 + 1) {
    const char* p = bytes.data();
    const size_t n = bytes.size();
    auto mark = [&](size_t i) { bits_[(i >> kShift) / 64] |= uint64_t{1} << ((i >> kShift) % 64); };
    // Sixteen starting positions at a time; a 16-byte step lies within one block.
    size_t i = 0;
    for (; i + 16 + 3 <= n; i += 16) {
      const Bytes16 found = (load(p + i) == '.') & ((load(p + i + 1) | 0x20) == 'g') &
                            ((load(p + i + 2) | 0x20) == 'i') & ((load(p + i + 3) | 0x20) == 't');
      uint64_t halves[2];
      std::memcpy(halves, &found, sizeof halves);
      if ((halves[0] | halves[1]) != 0) mark(i);
    }
    for (; i + 4 <= n; ++i) {
      if (dot_git_at(p + i)) mark(i);
    }
  }
  // Whether a ".git" may begin within the `len` bytes at `start`.
  bool may_hold(size_t start, size_t len) const {
    if (len == 0) return false;
    for (size_t b = start >> kShift, last = (start + len - 1) >> kShift; b <= last; ++b) {
      if (b / 64 >= bits_.size() || (bits_[b / 64] >> (b % 64) & 1)) return true;
    }
    return false;
  }

 private:
  using Bytes16 = unsigned char __attribute__((vector_size(16)));
  static Bytes16 load(const char* p) {
    Bytes16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  static constexpr unsigned kShift = 6;  // 64-byte blocks
  std::vector<uint64_t> bits_;
};

}  // namespace

bool stale_git_path(std::string_view path, const std::unordered_set<std::string_view>& captured) {
  const size_t at = first_dot_git_component(path);
  if (at == std::string_view::npos) return false;
  return at != 0 || !captured.contains(path);
}

void plan_git_dir_capture(SnapshotWriter& writer, SnapshotMode::Kind mode, IngestionPlan& plan) {
  storage::ShadowRepo& shadow = writer.shadow();
  const scan::IndexSlice slice(writer.secondary_index());
  const std::optional<uint32_t> index_mtime = slice.index_mtime_secs();

  std::vector<storage::GitDirEntry> listed = storage::enumerate_git_dir(shadow.work_tree());
  std::unordered_set<std::string_view> captured;
  captured.reserve(listed.size());
  for (const storage::GitDirEntry& entry : listed) {
    captured.insert(entry.path.bytes());
    auto [found, position] = slice.find_index(entry.path.bytes());
    const git::IndexEntry* known = found ? &slice.entries()[position] : nullptr;
    const bool unchanged = known && !known->removed() && known->stat == entry.stat &&
                           (!index_mtime || entry.stat.mtime_secs < *index_mtime);
    const scan::Observation seen{.metadata = entry.metadata, .stat = entry.stat};
    if (unchanged) {
      if (mode != SnapshotMode::Kind::kStartup) continue;
      // At start-up the configuration is sanitised again (the rules may have changed since), and
      // a file whose blob went missing is read again.
      if (!storage::lookup_transform(entry.path.bytes()) && shadow.exists(known->id)) continue;
    }
    plan.insert(entry.path, IngestAction::reuse_or_read(seen));
  }

  const DotGitBlocks blocks(writer.secondary_index().index().path_bytes());
  for (const git::IndexEntry& entry : slice.entries()) {
    if (entry.removed() || !blocks.may_hold(entry.path_start, entry.path_len)) continue;
    const std::string_view path = slice.path(entry);
    if (!stale_git_path(path, captured)) continue;
    auto rel = RelPathBuf::try_from_bstr(path);
    if (rel) plan.insert(std::move(*rel), IngestAction::remove());
  }
}

}  // namespace vorlan::engine
