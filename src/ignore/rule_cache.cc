#include "src/ignore/rule_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include "src/base/join_path.h"

namespace vorlan::ignore {
namespace {

int64_t nanos(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<int64_t>(t.tv_nsec);
}

int64_t real_clock() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanos(now);
}

std::string table_key(std::string_view dir, const std::vector<std::string>& paths,
                      bool case_insensitive, RuleFileLinks links) {
  // No path holds a NUL byte, so NUL separates the parts unambiguously.
  std::string key(dir);
  for (const std::string& p : paths) {
    key += '\0';
    key += p;
  }
  key += '\0';
  key += case_insensitive ? 'i' : 's';
  key += links == RuleFileLinks::kFollow ? 'f' : 'r';
  return key;
}

}  // namespace

RuleCache::RuleCache(Limits limits, Clock clock)
    : limits_(limits), clock_(clock ? std::move(clock) : Clock(real_clock)) {}

size_t RuleCache::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

RuleCache::FileIdentity RuleCache::look(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return FileIdentity{};
  return FileIdentity{.present = true,
                      .mode = st.st_mode,
                      .dev = st.st_dev,
                      .ino = st.st_ino,
                      .size = st.st_size,
                      .mtime_nanos = nanos(st.st_mtim),
                      .ctime_nanos = nanos(st.st_ctim)};
}

std::pair<Gitignore, std::optional<IgnoreError>> RuleCache::compile(
    std::string_view dir, std::string_view read_dir, const std::vector<std::string>& names,
    bool case_insensitive, RuleFileLinks links) {
  std::vector<std::string> paths;
  std::vector<FileIdentity> files;
  paths.reserve(names.size());
  files.reserve(names.size());
  bool any = false, regular = true;
  for (const std::string& name : names) {
    paths.push_back(base::join_path(read_dir, name));
    files.push_back(look(paths.back()));
    any = any || files.back().present;
    regular = regular && files.back().present && S_ISREG(files.back().mode);
  }
  // Where lstat finds nothing, so does create_gitignore's stat: no file, no lines, no error.
  if (!any) return {Gitignore::empty(), std::nullopt};
  // Links, other kinds of file and partly missing sets: exactly as without the cache.
  if (!regular) {
    reads_.fetch_add(1, std::memory_order_relaxed);
    return create_gitignore(dir, read_dir, names, case_insensitive, links);
  }

  std::string key = table_key(dir, paths, case_insensitive, links);
  {
    std::shared_lock lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end() && it->second.files == files) {
      return {it->second.matcher, it->second.error};
    }
  }
  const int64_t read_at = clock_();
  auto compiled = create_gitignore(dir, read_dir, names, case_insensitive, links);
  reads_.fetch_add(1, std::memory_order_relaxed);
  // A file changed between the first look and the end of the read is not kept: which version
  // was read is unknown.
  bool same = true;
  for (size_t i = 0; i < paths.size() && same; ++i) same = look(paths[i]) == files[i];
  if (same && keepable(files, paths, compiled.first, read_at)) {
    uint64_t bytes = 0;
    for (const FileIdentity& f : files) bytes += static_cast<uint64_t>(f.size);
    insert(std::move(key), Entry{.files = std::move(files),
                                 .matcher = compiled.first,
                                 .error = compiled.second,
                                 .bytes = bytes});
  } else {
    std::unique_lock lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      bytes_ -= it->second.bytes;
      entries_.erase(it);
    }
  }
  return compiled;
}

bool RuleCache::keepable(const std::vector<FileIdentity>& files,
                         const std::vector<std::string>& paths, const Gitignore& compiled,
                         int64_t read_at) const {
  uint64_t bytes = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const FileIdentity& f = files[i];
    if (std::max(f.mtime_nanos, f.ctime_nanos) > read_at - kRacyWindowNanos) return false;
    bytes += static_cast<uint64_t>(f.size);
    // A file with bytes but no line in the set may not have been read at all (an I/O error,
    // which create_gitignore drops): it is read again next time, as it would be without a cache.
    if (f.size > 0 && std::ranges::none_of(compiled.globs(), [&](const Glob& g) {
          return g.from && *g.from == paths[i];
        })) {
      return false;
    }
  }
  return bytes <= limits_.max_bytes && limits_.max_entries > 0;
}

void RuleCache::insert(std::string key, Entry entry) {
  std::unique_lock lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    bytes_ -= it->second.bytes;
    entries_.erase(it);
  }
  while (!entries_.empty() &&
         (entries_.size() >= limits_.max_entries || bytes_ + entry.bytes > limits_.max_bytes)) {
    auto victim = entries_.begin();
    bytes_ -= victim->second.bytes;
    entries_.erase(victim);
  }
  bytes_ += entry.bytes;
  entries_.emplace(std::move(key), std::move(entry));
}

std::pair<Gitignore, std::optional<IgnoreError>> cached_gitignore(
    RuleCache* cache, std::string_view dir, std::string_view read_dir,
    const std::vector<std::string>& names, bool case_insensitive, RuleFileLinks links) {
  if (cache == nullptr) return create_gitignore(dir, read_dir, names, case_insensitive, links);
  return cache->compile(dir, read_dir, names, case_insensitive, links);
}

}  // namespace vorlan::ignore
