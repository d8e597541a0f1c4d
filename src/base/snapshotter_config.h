// SnapshotterConfig is the settings of one codebase's engine: where its storage lives, which
// codebase it is, how its tree is filtered, where its snapshot references live, how many pending
// changes it buffers and how its background lanes (periodic scan, shadow repack, blob repack)
// are paced. RepackLaneConfig is the settings block of one repack lane.
//
// The manager builds one value per engine with for_codebase(); the engine takes it onto its
// thread and only reads it from then on. Every field but `storage_budget_pause` is private to
// that engine; the budget flag is shared with the manager, which sets and clears it while other
// threads read it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "src/base/ignore_config.h"
#include "src/base/result.h"

namespace vorlan::base {

struct RepackLaneConfig {
  // A pack whose index file was modified more recently than this is not merged.
  std::chrono::nanoseconds min_age{};
  // How long after the lane's last run it is due again.
  std::chrono::nanoseconds interval{};
  // The lane runs only when its pack directory holds at least this many ".idx" files.
  size_t pack_count_threshold = 0;
  // At most this many packs are merged in one run.
  size_t max_packs_per_merge = 0;
  // A pack whose ".pack" file is larger than this is never merged.
  uint64_t max_pack_bytes = 0;
  // The ".pack" sizes of one merge add up to at most this.
  uint64_t max_merge_bytes = 0;
  // Factor of the geometric split rule.
  uint32_t geometric_factor = 0;

  // Defaults of the lane that merges a shadow repository's packs.
  static RepackLaneConfig shadow_defaults();
  // Defaults of the lane that merges a working tree's shared blob packs.
  static RepackLaneConfig blob_defaults();

  friend bool operator==(const RepackLaneConfig&, const RepackLaneConfig&) = default;
};

// True while the operational disk budget is exceeded; shared by the manager and every engine.
// Read and written with relaxed ordering: a change is seen at the next repack launch.
using StorageBudgetFlag = std::shared_ptr<std::atomic<bool>>;

struct SnapshotterConfig {
  static constexpr std::string_view kDefaultRefPrefix = "refs/quokka/snapshots/";
  static constexpr size_t kDefaultMaxPendingChanges = 50000;
  static constexpr std::chrono::seconds kDefaultScanInterval{300};

  // The storage root; must not be empty.
  std::string base_dir;
  // Names the codebase's shadow repository directory; must not be empty.
  std::string codebase_uuid;
  IgnoreConfig ignore;
  // Snapshot references are `ref_prefix` + name ("head"). The manager addresses them by full
  // name, so it agrees with the engine only while this keeps its default.
  std::string ref_prefix{kDefaultRefPrefix};
  // Capacity of the pending-change set; beyond it the set overflows into a full scan.
  size_t max_pending_changes = kDefaultMaxPendingChanges;
  // Absent: that lane is never due.
  std::optional<RepackLaneConfig> shadow_repack = RepackLaneConfig::shadow_defaults();
  std::optional<RepackLaneConfig> blob_repack = RepackLaneConfig::blob_defaults();
  std::optional<std::chrono::nanoseconds> scan_interval = kDefaultScanInterval;
  // Null: repacks are never paused.
  StorageBudgetFlag storage_budget_pause;

  // The settings the manager gives a codebase's engine: defaults, plus these four.
  static SnapshotterConfig for_codebase(std::string base_dir, std::string codebase_uuid,
                                        IgnoreConfig ignore, StorageBudgetFlag budget_flag);

  // The checks made when an engine opens, before anything is touched: an empty `base_dir`
  // (tested first), then an empty `codebase_uuid`, is a ConfigError. Nothing else is examined.
  Result<void> check() const;

  // Reads the budget flag; false when there is none.
  bool storage_budget_paused() const;
};

}  // namespace vorlan::base

namespace vorlan {
using base::RepackLaneConfig;
using base::SnapshotterConfig;
}  // namespace vorlan
