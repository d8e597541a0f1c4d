// SharedRoot is the storage directory shared by every codebase whose working tree has the same
// canonical path (<base_dir>/roots/<key> or <base_dir>/stores/<key>). It holds the tree's blob
// packs ("objects"), three lock files that coordinate the engines of those codebases
// ("init.lock", "baseline.lock", "maintenance.lock") and a published baseline: a copy of one
// codebase's secondary index ("secondary-index-baseline") described by "baseline.marker".
// Both baseline files are only ever replaced by rename, the copy before the marker.
//
// Value type; its operations take no lock (callers serialise through the lock files) and may be
// called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/file_lock.h"
#include "src/base/result.h"
#include "src/storage/baseline_marker.h"

namespace vorlan::storage {

// An adoptable baseline: the path of its index copy and the marker read beside it.
struct BaselineInfo {
  std::string path;
  BaselineMarker marker;
};

class SharedRoot {
 public:
  static constexpr std::string_view kBaselineFile = "secondary-index-baseline";
  static constexpr std::string_view kMarkerFile = "baseline.marker";

  SharedRoot(std::string key, std::string path) : key_(std::move(key)), path_(std::move(path)) {}

  const std::string& key() const { return key_; }
  const std::string& path() const { return path_; }
  // The blob store: `path`/objects.
  std::string objects_dir() const { return path_ + "/objects"; }
  std::string init_lock_path() const { return path_ + "/init.lock"; }
  std::string baseline_lock_path() const { return path_ + "/baseline.lock"; }
  std::string maintenance_lock_path() const { return path_ + "/maintenance.lock"; }

  // The marker, when "baseline.marker" reads as UTF-8 text with all five fields; never fails.
  std::optional<BaselineMarker> read_baseline_marker() const;

  // The baseline, when the marker reads, was made with `ignore_fingerprint` and the index copy
  // exists; never fails.
  std::optional<BaselineInfo> try_adopt_baseline(std::string_view ignore_fingerprint) const;

  // Publishes `index_path` as the baseline: copies it over the baseline file, then writes the
  // marker (published now) through a temporary file and a rename. Failures are Error::Io; a
  // failed copy leaves the marker untouched.
  Result<void> write_baseline_and_marker(const std::string& index_path, uint64_t entry_count,
                                         std::string_view ignore_fingerprint,
                                         int64_t index_written_at) const;

 private:
  std::string key_;
  std::string path_;
};

// A held lock on "init.lock", taken by an engine's start-up; dropping it releases the lock.
class InitLease {
 public:
  // Waits until the lock is taken.
  static Result<InitLease> acquire(const SharedRoot& root);

 private:
  explicit InitLease(FileLock lock) : lock_(std::move(lock)) {}
  FileLock lock_;
};

// A held lock on "maintenance.lock", kept for a whole repack of the shared root's packs.
class MaintenanceLease {
 public:
  // Nothing when another holder has the lock.
  static Result<std::optional<MaintenanceLease>> try_acquire(const SharedRoot& root);

 private:
  explicit MaintenanceLease(FileLock lock) : lock_(std::move(lock)) {}
  FileLock lock_;
};

}  // namespace vorlan::storage
