// RuleCache keeps the compiled rule files of directories from one scan to the next, so that a
// scan reads and compiles again only the rule files that changed. Each use looks at the files
// with lstat (one call per rule file instead of open, read and compile) and hands back the
// matcher compiled earlier only when every file is still the same: same device, inode, size,
// modification and change time (with nanoseconds).
//
// A file changed within the filesystem's timestamp granularity of the moment it was read could
// be changed again in the same clock tick, keeping its size and both times: such a "racy" file is
// never kept, and is read again on every use until it is older than kRacyWindowNanos. A rule file
// that lstat does not find is passed over, as create_gitignore passes it over; anything else that
// is not a regular file is left to create_gitignore on every use, and so is a file none of whose
// lines made it into the set (unreadable, too large, only comments). So missing, unreadable and
// linked rule files behave, and report errors, exactly as without the cache.
//
// Bounded: at most max_entries compiled sets and max_bytes of rule-file bytes behind them; an
// insert past either bound drops other entries. A set of files larger than the byte bound is
// never kept.
//
// Ownership: shared (std::shared_ptr) by the engine state of a codebase and every matcher built
// for its scans. Any number of threads may call compile() at once; a reader-writer lock guards
// the table.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/base/sip_hasher.h"
#include "src/ignore/error.h"
#include "src/ignore/gitignore.h"

namespace vorlan::ignore {

class RuleCache {
 public:
  // A file whose modification or change time is less than this before the moment it was read is
  // racy. Covers coarse filesystem clocks and timestamps of up to two seconds' granularity.
  static constexpr int64_t kRacyWindowNanos = int64_t{2'000'000'000};

  // A compiled set takes a few KiB, and some 35 times the bytes of its files (the kernel tree's
  // 306 ".gitignore" files, 32 KiB, compile to 1.1 MiB): the defaults hold a few such trees in
  // some 10 MiB at most.
  struct Limits {
    size_t max_entries = 1024;
    uint64_t max_bytes = uint64_t{256} << 10;
  };
  // The current time as nanoseconds since the epoch (CLOCK_REALTIME, the clock of file times).
  using Clock = std::function<int64_t()>;

  RuleCache() : RuleCache(Limits{}) {}
  // `clock`: absent, the real clock; tests pass one to make files old or racy at will.
  explicit RuleCache(Limits limits, Clock clock = {});
  RuleCache(const RuleCache&) = delete;
  RuleCache& operator=(const RuleCache&) = delete;

  // What create_gitignore(dir, read_dir, names, case_insensitive, links) gives, from the table
  // when the files are unchanged since they were compiled.
  std::pair<Gitignore, std::optional<IgnoreError>> compile(
      std::string_view dir, std::string_view read_dir, const std::vector<std::string>& names,
      bool case_insensitive, RuleFileLinks links = RuleFileLinks::kRefuse);

  // How many uses read rule files instead of taking them from the table.
  uint64_t reads() const { return reads_.load(std::memory_order_relaxed); }
  // Compiled sets held now.
  size_t size() const;

 private:
  // What lstat reports of one rule file; `present` false when the call failed.
  struct FileIdentity {
    bool present = false;
    mode_t mode = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_nanos = 0;
    int64_t ctime_nanos = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  };
  struct Entry {
    std::vector<FileIdentity> files;  // one per name, in order
    Gitignore matcher = Gitignore::empty();
    std::optional<IgnoreError> error;
    uint64_t bytes = 0;
  };

  static FileIdentity look(const std::string& path);
  // Whether `compiled` may stand for `files`, read no earlier than `read_at`.
  bool keepable(const std::vector<FileIdentity>& files, const std::vector<std::string>& paths,
                const Gitignore& compiled, int64_t read_at) const;
  void insert(std::string key, Entry entry);

  const Limits limits_;
  const Clock clock_;
  std::atomic<uint64_t> reads_{0};

  mutable std::shared_mutex mu_;
  // Key: the matcher's directory, the files' paths, case folding and link handling.
  std::unordered_map<std::string, Entry, base::PathHash, std::equal_to<>> entries_;  // mu_
  uint64_t bytes_ = 0;                                                               // mu_
};

// create_gitignore through `cache`, or create_gitignore itself when `cache` is null.
std::pair<Gitignore, std::optional<IgnoreError>> cached_gitignore(
    RuleCache* cache, std::string_view dir, std::string_view read_dir,
    const std::vector<std::string>& names, bool case_insensitive,
    RuleFileLinks links = RuleFileLinks::kRefuse);

}  // namespace vorlan::ignore
