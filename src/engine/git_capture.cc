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

namespace {

// The listed files to read again, into `plan`; returns the captured paths (viewing `listed`).
std::unordered_set<std::string_view> plan_listed(storage::ShadowRepo& shadow,
                                                 const scan::IndexSlice& slice,
                                                 const std::vector<storage::GitDirEntry>& listed,
                                                 SnapshotMode::Kind mode, IngestionPlan& plan) {
  const std::optional<uint32_t> index_mtime = slice.index_mtime_secs();
  std::unordered_set<std::string_view> captured;
  captured.reserve(listed.size());
  for (const storage::GitDirEntry& entry : listed) {
    captured.insert(entry.path.bytes());
    auto [found, position] = slice.find_index(entry.path.bytes());
    const git::IndexEntry* known = found ? &slice.entries()[position] : nullptr;
    const bool unchanged = known && !known->removed() && !scan::smudged(*known) &&
                           known->stat == entry.stat &&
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
  return captured;
}

void plan_removal(std::string_view path, IngestionPlan& plan) {
  auto rel = RelPathBuf::try_from_bstr(path);
  if (rel) plan.insert(std::move(*rel), IngestAction::remove());
}

// Every active entry of the index with a stale ".git" component, planned for removal.
void sweep_all(const scan::IndexSlice& slice, const git::IndexFile& index,
               const std::unordered_set<std::string_view>& captured, IngestionPlan& plan) {
  const DotGitBlocks blocks(index.path_bytes());
  for (const git::IndexEntry& entry : slice.entries()) {
    if (entry.removed() || !blocks.may_hold(entry.path_start, entry.path_len)) continue;
    const std::string_view path = slice.path(entry);
    if (stale_git_path(path, captured)) plan_removal(path, plan);
  }
}

// The same for an index whose ".git" components all lie in first components: the entries whose
// first component is ".git" in one of its eight letter cases, each case one run of the index.
void sweep_top_level(const scan::IndexSlice& slice,
                     const std::unordered_set<std::string_view>& captured, IngestionPlan& plan) {
  for (unsigned variant = 0; variant < 8; ++variant) {
    const char name[4] = {'.', (variant & 1) ? 'G' : 'g', (variant & 2) ? 'I' : 'i',
                          (variant & 4) ? 'T' : 't'};
    const std::string_view dot_git(name, sizeof name);
    // The run of paths that begin with these four bytes (".git", ".git-x", ".git/x", ".gitx").
    auto [found, first] = slice.find_index(dot_git);
    // A hit is the last entry of that path; its other stages come before it.
    while (found && first > 0 && slice.path(slice.entries()[first - 1]) == dot_git) --first;
    for (size_t i = first; i < slice.entries().size(); ++i) {
      const git::IndexEntry& entry = slice.entries()[i];
      const std::string_view path = slice.path(entry);
      if (!path.starts_with(dot_git)) break;
      if (!entry.removed() && stale_git_path(path, captured)) plan_removal(path, plan);
    }
  }
}

// Whether applying `plan` adds to an index an active path with a ".git" component after the
// first.
bool adds_nested_git_path(const IngestionPlan& plan) {
  for (const auto& [path, action] : plan.actions()) {
    if (action.kind == IngestAction::Kind::kRemove) continue;
    // Only the first ".git" component counts, as for a stale path: a top-level one (also
    // ".git/a/.git/b") is looked at by every sweep.
    const size_t at = first_dot_git_component(path.bytes());
    if (at != std::string_view::npos && at != 0) return true;
  }
  return false;
}

void plan_capture(SnapshotWriter& writer, SnapshotMode::Kind mode, IngestionPlan& plan,
                  bool top_level_only) {
  const scan::IndexSlice slice(writer.secondary_index());
  std::vector<storage::GitDirEntry> listed =
      storage::enumerate_git_dir(writer.shadow().work_tree());
  const std::unordered_set<std::string_view> captured =
      plan_listed(writer.shadow(), slice, listed, mode, plan);
  if (top_level_only) {
    sweep_top_level(slice, captured, plan);
  } else {
    sweep_all(slice, writer.secondary_index().index(), captured, plan);
  }
}

}  // namespace

bool GitPathSweep::vouches_for(const git::IndexFile& index) const {
  return nested_free && index.entries().size() == entries &&
         index.path_bytes().size() == path_bytes;
}

void GitPathSweep::pass_ended(bool succeeded, const git::IndexFile& index) {
  nested_free = succeeded && pass_leaves_nested_free.value_or(false);
  entries = index.entries().size();
  path_bytes = index.path_bytes().size();
  pass_leaves_nested_free.reset();
}

void plan_git_dir_capture(SnapshotWriter& writer, SnapshotMode::Kind mode, IngestionPlan& plan) {
  plan_capture(writer, mode, plan, /*top_level_only=*/false);
}

void plan_git_dir_capture(SnapshotWriter& writer, SnapshotMode::Kind mode, IngestionPlan& plan,
                          GitPathSweep& sweep) {
  const bool vouched = mode == SnapshotMode::Kind::kIncremental &&
                       sweep.vouches_for(writer.secondary_index().index());
  plan_capture(writer, mode, plan, /*top_level_only=*/vouched);
  // Whatever nested path the index held was swept (or there was none), so the pass leaves none
  // unless its plan adds one.
  sweep.pass_leaves_nested_free = !adds_nested_git_path(plan);
}

}  // namespace vorlan::engine
