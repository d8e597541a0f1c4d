#include "src/scan/change_detection.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "src/base/sip_hasher.h"
#include "src/base/thread.h"
#include "src/scan/walk_setup.h"

namespace vorlan::scan {
namespace {

bool is_git_component(std::string_view c) {
  return c.size() == 4 && c[0] == '.' && (c[1] | 0x20) == 'g' && (c[2] | 0x20) == 'i' &&
         (c[3] | 0x20) == 't';
}

// Runs `work(prober, chunk)` for chunks 0 .. chunks-1 and returns the results in chunk order.
// One chunk runs on the calling thread; more run on a bounded pool of workers, the calling thread
// among them, each with its own prober, that take chunk numbers from a shared counter. A worker's
// fault is rethrown here once every worker has ended.
template <typename T, typename Work>
std::vector<T> run_chunks(size_t chunks, const ScanContext& context, const Work& work) {
  std::vector<std::vector<T>> per_chunk(chunks);
  std::atomic<size_t> next{0};
  auto drain = [&] {
    PathProber prober(context);
    for (size_t c = next.fetch_add(1, std::memory_order_relaxed); c < chunks;
         c = next.fetch_add(1, std::memory_order_relaxed)) {
      per_chunk[c] = work(prober, c);
    }
  };
  if (chunks <= 1) {
    drain();
    return chunks == 0 ? std::vector<T>{} : std::move(per_chunk[0]);
  }
  {
    base::ScopedThreads helpers;
    // At the thread limit, the workers that run share out every chunk among themselves.
    for (size_t w = 1; w < diff_workers(chunks); ++w) {
      if (!helpers.try_spawn(fmt::format("diff-probe-{}", w), drain)) break;
    }
    drain();
    helpers.join();
  }
  size_t total = 0;
  for (const auto& v : per_chunk) total += v.size();
  std::vector<T> out;
  out.reserve(total);
  for (auto& v : per_chunk) std::move(v.begin(), v.end(), std::back_inserter(out));
  return out;
}

size_t chunk_count(size_t n) { return (n + kDiffChunkSize - 1) / kDiffChunkSize; }

// `path` relative to `root`, when it lies below it (whole components).
std::optional<std::string_view> relative_to(std::string_view root, std::string_view path) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (!path.starts_with(root)) return std::nullopt;
  path.remove_prefix(root.size());
  if (root != "/" && (path.empty() || path.front() != '/')) return std::nullopt;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return std::nullopt;
  return path;
}

size_t walk_threads() { return base::worker_threads(kMaxWalkThreads, kFallbackWalkThreads); }

}  // namespace

bool is_git_dir_path(std::string_view path) {
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (is_git_component(path.substr(pos, slash - pos))) return true;
    pos = slash + 1;
  }
  return false;
}

bool stat_matches(const StatData& recorded, const StatData& observed) {
  return recorded.mtime_secs == observed.mtime_secs && recorded.ctime_secs == observed.ctime_secs &&
         recorded.ino == observed.ino && recorded.uid == observed.uid &&
         recorded.gid == observed.gid && recorded.size == observed.size;
}

bool smudged(const git::IndexEntry& entry) {
  return entry.stat.size == 0 && entry.id != git::ObjectId::empty_blob();
}

bool is_blob_mode(uint32_t mode) {
  return mode == git::IndexEntry::kModeFile || mode == git::IndexEntry::kModeExecutable ||
         mode == git::IndexEntry::kModeSymlink;
}

void smudge_if_racy(uint32_t mode, StatData& stat, uint32_t pass_started_secs) {
  if (is_blob_mode(mode) &&
      (stat.mtime_secs >= pass_started_secs || stat.ctime_secs >= pass_started_secs)) {
    stat.size = 0;
  }
}

uint32_t blob_mode(const struct stat& metadata) {
  if (S_ISLNK(metadata.st_mode)) return git::IndexEntry::kModeSymlink;
  if (S_ISREG(metadata.st_mode) && (metadata.st_mode & S_IXUSR) != 0) {
    return git::IndexEntry::kModeExecutable;
  }
  return git::IndexEntry::kModeFile;
}

size_t diff_workers(size_t chunks) {
  const size_t cores = base::available_cores().value_or(1);
  return std::min(chunks, std::max<size_t>(8, 2 * cores));
}

std::optional<DiffReason> IndexSlice::compare(const git::IndexEntry& entry,
                                              const Observation& seen) const {
  const bool blob_entry = is_blob_mode(entry.mode);
  if (!stat_matches(entry.stat, seen.stat) ||
      (blob_entry && (entry.mode != blob_mode(seen.metadata) || smudged(entry)))) {
    return DiffReason::with(DiffReason::Kind::kModified, seen);
  }
  if (index_mtime_secs_ && seen.stat.mtime_secs >= *index_mtime_secs_) {
    return DiffReason::with(DiffReason::Kind::kRacilyClean, seen);
  }
  return std::nullopt;
}

std::optional<DiffReason> IndexSlice::classify(PathProber& prober, RelPath path,
                                               size_t position) const {
  PathProbe probe = prober.probe(path);
  switch (probe.kind) {
    case PathProbe::Kind::kDirectory:
    case PathProbe::Kind::kIgnored:
    case PathProbe::Kind::kMissing:
      return DiffReason::removed();
    case PathProbe::Kind::kUnreadable:
    case PathProbe::Kind::kSpecial:
      return DiffReason::unreadable();
    case PathProbe::Kind::kFile:
      return compare(entries_[position], probe.observation);
  }
  return std::nullopt;
}

std::vector<std::pair<size_t, DiffReason>> IndexSlice::diff_with_clean(
    const ScanContext& context) const {
  return run_chunks<std::pair<size_t, DiffReason>>(
      chunk_count(entries_.size()), context, [&](PathProber& prober, size_t chunk) {
        return diff_inner(chunk * kDiffChunkSize, kDiffChunkSize, prober,
                          [](size_t pos, RelPath, DiffReason reason) {
                            return std::make_pair(pos, std::move(reason));
                          });
      });
}

std::vector<DiffEntry> IndexSlice::diff(const ScanContext& context) const {
  return run_chunks<DiffEntry>(
      chunk_count(entries_.size()), context, [&](PathProber& prober, size_t chunk) {
        return diff_inner(chunk * kDiffChunkSize, kDiffChunkSize, prober,
                          [](size_t, RelPath p, DiffReason reason) {
                            return DiffEntry{.reason = std::move(reason), .path = p.to_buf()};
                          });
      });
}

std::vector<DiffEntry> IndexSlice::diff_paths(PathProber& prober,
                                              std::span<const RelPath> paths) const {
  std::vector<DiffEntry> out;
  for (RelPath p : paths) {
    if (is_git_dir_path(p.bytes())) continue;
    auto [hit, pos] = find_index(p.bytes());
    std::optional<DiffReason> reason;
    if (hit && !entries_[pos].removed()) {
      reason = classify(prober, p, pos);
    } else {
      PathProbe probe = prober.probe(p);
      if (probe.kind == PathProbe::Kind::kFile) {
        reason = DiffReason::with(DiffReason::Kind::kAdded, probe.observation);
      }
    }
    if (reason) out.push_back(DiffEntry{.reason = std::move(*reason), .path = p.to_buf()});
  }
  return out;
}

std::vector<DiffEntry> IndexSlice::diff_paths(std::span<const RelPath> paths,
                                              const ScanContext& context) const {
  // Sorted, consecutive paths share their parents, which keeps each prober's stack warm.
  std::vector<RelPath> sorted(paths.begin(), paths.end());
  std::sort(sorted.begin(), sorted.end());
  const std::span<const RelPath> all(sorted);
  return run_chunks<DiffEntry>(
      chunk_count(sorted.size()), context, [&](PathProber& prober, size_t chunk) {
        return diff_paths(
            prober, all.subspan(chunk * kDiffChunkSize,
                                std::min(kDiffChunkSize, all.size() - chunk * kDiffChunkSize)));
      });
}

std::vector<DiffEntry> IndexSlice::discover(const ScanContext& context) const {
  return discover_inner(
      context, [](const std::string& abs, RelPathBuf rel) -> std::optional<DiffEntry> {
        PathProbe probe = PathProbe::lstat(abs);
        if (probe.kind != PathProbe::Kind::kFile) return std::nullopt;
        return DiffEntry{.reason = DiffReason::with(DiffReason::Kind::kAdded, probe.observation),
                         .path = std::move(rel)};
      });
}

std::vector<RelPathBuf> IndexSlice::discover_paths(const ScanContext& context) const {
  return discover_inner(
      context, [](const std::string&, RelPathBuf rel) -> std::optional<RelPathBuf> { return rel; });
}

namespace {

// The visitor of one walking thread of walk_unindexed. A file with an active entry is dropped
// before the walk matches it against the ignore rules: once per listed directory, the names of
// the files that have an active entry directly in it are gathered from the contiguous range of
// index entries below it (each subdirectory's entries skipped by one search) into a small hash
// table, and each file name of the listing is looked up there.
class UnindexedVisitor final : public ignore::ParallelVisitor {
 public:
  using VisitFn = std::function<void(const std::string&, RelPathBuf)>;
  UnindexedVisitor(const IndexSlice& slice, std::string_view root, VisitFn visit)
      : slice_(slice), root_(root), visit_(std::move(visit)) {
    fill_table();
  }

  void enter_listing(std::string_view dir, size_t depth) override {
    names_.clear();
    prefix_.clear();
    if (depth > 0) {
      const std::optional<std::string_view> rel = relative_to(root_, dir);
      if (!rel) {  // not below the root: nothing is known, every file goes the long way
        fill_table();
        return;
      }
      prefix_.assign(*rel);
      prefix_ += '/';
    }
    const auto entries = slice_.entries();
    // The first entry of positions [from, to) whose path is not less than `bound`, else `to`.
    auto first_from = [&](size_t from, size_t to, std::string_view bound) {
      return static_cast<size_t>(
          std::lower_bound(entries.begin() + static_cast<ptrdiff_t>(from),
                           entries.begin() + static_cast<ptrdiff_t>(to), bound,
                           [&](const git::IndexEntry& e, std::string_view key) {
                             return slice_.path(e) < key;
                           }) -
          entries.begin());
    };
    size_t first = 0, last = entries.size();
    if (!prefix_.empty()) {
      first = first_from(0, entries.size(), prefix_);
      // The paths below the directory run from "dir/" up to, not including, "dir0": '0' is the
      // byte after '/'.
      prefix_.back() = '0';
      last = first_from(first, entries.size(), prefix_);
      prefix_.back() = '/';
    }
    const size_t skip = prefix_.size();
    for (size_t i = first; i < last;) {
      const std::string_view name = slice_.path(entries[i]).substr(skip);
      if (const size_t slash = name.find('/'); slash != std::string_view::npos) {
        bound_.assign(slice_.path(entries[i]).substr(0, skip + slash));
        bound_ += '0';
        i = first_from(i, last, bound_);
        continue;
      }
      // Of the entries with one path, the last decides.
      if (i + 1 == last || slice_.path(entries[i + 1]).substr(skip) != name) {
        if (!entries[i].removed()) names_.push_back(name);
      }
      ++i;
    }
    fill_table();
  }

  bool drops_file(std::string_view name) override {
    const uint64_t h = base::quick_hash(seed_, name);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = table_[i];
      if (s.name == 0) return false;
      if (s.hash == static_cast<uint32_t>(h) && names_[s.name - 1] == name) return true;
    }
  }

  ignore::WalkState visit(ignore::WalkResult result) override {
    if (!result || result->is_dir()) return ignore::WalkState::kContinue;
    auto rel = relative_to(root_, result->path());
    if (!rel || is_git_dir_path(*rel)) return ignore::WalkState::kContinue;
    auto path = RelPathBuf::try_from_bstr(*rel);
    if (!path) return ignore::WalkState::kContinue;
    auto [hit, pos] = slice_.find_index(path->bytes());
    if (hit && !slice_.entries()[pos].removed()) return ignore::WalkState::kContinue;
    visit_(result->path(), *std::move(path));
    return ignore::WalkState::kContinue;
  }

 private:
  // The names of names_ by hash; open addressing, at most half full.
  void fill_table() {
    size_t capacity = 8;
    while (capacity < 2 * names_.size()) capacity *= 2;
    table_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    for (size_t k = 0; k < names_.size(); ++k) {
      const uint64_t h = base::quick_hash(seed_, names_[k]);
      size_t i = h & mask_;
      while (table_[i].name != 0) i = (i + 1) & mask_;
      table_[i] = Slot{.hash = static_cast<uint32_t>(h), .name = static_cast<uint32_t>(k + 1)};
    }
  }

  struct Slot {
    uint32_t hash = 0;  // the low bits of the name's hash
    uint32_t name = 0;  // position in names_ plus one; 0: empty
  };

  const IndexSlice& slice_;
  std::string_view root_;
  VisitFn visit_;
  std::string prefix_;  // the listed directory's path below the root and "/"; "" at the root
  std::string bound_;   // scratch: the end of a subdirectory's entries
  std::vector<std::string_view> names_;  // the files with an active entry directly in it
  std::vector<Slot> table_;
  size_t mask_ = 0;
  uint64_t seed_ = base::process_hash_keys().k1;
};

class UnindexedVisitorBuilder final : public ignore::ParallelVisitorBuilder {
 public:
  UnindexedVisitorBuilder(const IndexSlice& slice, std::string_view root,
                          const std::function<UnindexedVisitor::VisitFn()>& make_visit)
      : slice_(slice), root_(root), make_visit_(make_visit) {}
  std::unique_ptr<ignore::ParallelVisitor> build() override {
    return std::make_unique<UnindexedVisitor>(slice_, root_, make_visit_());
  }

 private:
  const IndexSlice& slice_;
  std::string_view root_;
  const std::function<UnindexedVisitor::VisitFn()>& make_visit_;
};

}  // namespace

void IndexSlice::walk_unindexed(const ScanContext& context,
                                const std::function<VisitFn()>& make_visit) const {
  auto walker = new_ignore_parallel_walker(context, walk_threads());
  UnindexedVisitorBuilder builder(*this, context.root, make_visit);
  std::move(walker).visit_with_abort(std::make_shared<std::atomic<bool>>(false), builder);
}

std::pair<bool, size_t> IndexSlice::find_index(std::string_view p) const {
  // First entry whose path is greater than `p`; the one before it, if equal, is the last match.
  auto it = std::upper_bound(
      entries_.begin(), entries_.end(), p,
      [&](std::string_view key, const git::IndexEntry& e) { return key < path(e); });
  const size_t after = static_cast<size_t>(it - entries_.begin());
  if (after > 0 && path(entries_[after - 1]) == p) return {true, after - 1};
  return {false, after};
}

std::vector<std::pair<const git::IndexEntry*, std::string_view>>
IndexSlice::active_entries_with_paths() const {
  std::vector<std::pair<const git::IndexEntry*, std::string_view>> out;
  for (const git::IndexEntry& e : entries_) {
    if (!e.removed()) out.emplace_back(&e, path(e));
  }
  return out;
}

}  // namespace vorlan::scan
