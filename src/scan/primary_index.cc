#include "src/scan/primary_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "src/scan/change_detection.h"

namespace vorlan::scan {
namespace {

// How often a load is tried when the file keeps changing while it is read.
constexpr int kLoadAttempts = 3;

std::optional<uint32_t> whole_seconds(const struct timespec& t) {
  if (t.tv_nsec < 0 || t.tv_nsec >= 1'000'000'000) return std::nullopt;
  if (t.tv_sec < 0 || t.tv_sec > int64_t{UINT32_MAX}) return std::nullopt;
  return static_cast<uint32_t>(t.tv_sec);
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool reusable_kind(const git::IndexEntry& e) {
  if ((e.flags & git::IndexEntry::kExtendedFlags) != 0) return false;
  return e.mode == git::IndexEntry::kModeFile || e.mode == git::IndexEntry::kModeExecutable ||
         e.mode == git::IndexEntry::kModeSymlink;
}

enum class Verdict : uint8_t { kNoEntry, kReuse, kRefuse };

// Whether `source` holds a stage-0 entry for `path` with equal stat data, and if so whether its
// blob may be reused.
Verdict ask(const IndexSource& source, std::string_view path, const Observation& seen,
            const git::IndexEntry** entry) {
  auto pos = source.index.find(path, 0);
  if (!pos) return Verdict::kNoEntry;
  const git::IndexEntry& e = source.index.entries()[*pos];
  if (e.removed() || !stat_matches(e.stat, seen.stat)) return Verdict::kNoEntry;
  // Git "smudges" an entry whose file changed within the second its index was written: it keeps
  // the old blob id and sets the size to 0. A file that is empty now would match it, so, as Git
  // does, a size of 0 counts as a match only for the empty blob.
  if (e.stat.size == 0 && e.id != git::ObjectId::empty_blob()) return Verdict::kNoEntry;
  if (!reusable_kind(e)) return Verdict::kRefuse;
  if (!source.index_mtime_secs || seen.stat.mtime_secs >= *source.index_mtime_secs) {
    return Verdict::kRefuse;
  }
  *entry = &e;
  return Verdict::kReuse;
}

}  // namespace

std::optional<IndexSource> IndexSource::open(const std::string& path) {
  return open(path, git::IndexPathFilter());
}

std::optional<IndexSource> IndexSource::open(const std::string& path,
                                             const git::IndexPathFilter& keep) {
  for (int attempt = 0; attempt < kLoadAttempts; ++attempt) {
    // Entries and time come from one descriptor: the path may name a newer file by the time the
    // load ends (git replaces its index by rename), and that file's time must not vouch for the
    // entries of this one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat before {
    }, after{};
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
      ::close(fd);
      return std::nullopt;
    }
    auto index = git::IndexFile::load_from(fd, path, keep);
    // A file rewritten in place while it was read (git never does this) is read again.
    const bool same = ::fstat(fd, &after) == 0 && same_time(after.st_mtim, before.st_mtim) &&
                      after.st_size == before.st_size;
    ::close(fd);
    if (!index) return std::nullopt;
    if (!same) continue;
    return IndexSource{.index = *std::move(index),
                       .index_mtime_secs = whole_seconds(before.st_mtim)};
  }
  return std::nullopt;
}

PrimaryIndex PrimaryIndex::open(const std::optional<std::string>& index_path,
                                std::span<const storage::SubmoduleInfo> submodules,
                                const std::unordered_set<std::string_view>* only) {
  PrimaryIndex primary;
  git::IndexPathFilter keep;
  if (only) keep = [only](std::string_view p) { return only->contains(p); };
  if (index_path) primary.main = IndexSource::open(*index_path, keep);
  for (const auto& sub : submodules) {
    // A submodule's index names paths below its own directory.
    std::unordered_set<std::string_view> below;
    git::IndexPathFilter keep_below;
    if (only) {
      const std::string_view prefix = sub.path.bytes();
      for (const std::string_view p : *only) {
        if (p.size() > prefix.size() && p[prefix.size()] == '/' && p.starts_with(prefix)) {
          below.insert(p.substr(prefix.size() + 1));
        }
      }
      keep_below = [&below](std::string_view p) { return below.contains(p); };
    }
    if (auto source = IndexSource::open(sub.index_path, keep_below)) {
      primary.submodules.push_back(
          SubmoduleSource{.prefix = sub.path, .source = *std::move(source)});
    }
  }
  std::stable_sort(primary.submodules.begin(), primary.submodules.end(),
                   [](const SubmoduleSource& a, const SubmoduleSource& b) {
                     return a.prefix.size() > b.prefix.size();
                   });
  return primary;
}

const git::IndexEntry* PrimaryIndex::find_reusable(RelPath path, const Observation& seen) const {
  const git::IndexEntry* entry = nullptr;
  if (main && ask(*main, path.bytes(), seen, &entry) != Verdict::kNoEntry) return entry;
  const std::string_view p = path.bytes();
  for (const auto& sub : submodules) {
    const std::string_view prefix = sub.prefix.bytes();
    if (p.size() <= prefix.size() || p[prefix.size()] != '/' || !p.starts_with(prefix)) continue;
    if (ask(sub.source, p.substr(prefix.size() + 1), seen, &entry) != Verdict::kNoEntry) {
      return entry;
    }
  }
  return nullptr;
}

}  // namespace vorlan::scan
