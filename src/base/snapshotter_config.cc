/*
 * Builds the settings of one codebase's engine from per-lane defaults and four caller-supplied
 * values. for_codebase only fills fields and validates nothing, so an empty root or id surfaces
 * when check() is called.
 */
#include "src/base/snapshotter_config.h"

namespace vorlan::base {

using std::chrono::seconds;

// Sizes are shifted from MiB to bytes: 16 << 20 is 16777216. Four packs of the largest admissible
// size fill one merge (4 * 16 = 64 MiB).
RepackLaneConfig RepackLaneConfig::shadow_defaults() {
  return RepackLaneConfig{
      .min_age = seconds(30),
      .interval = seconds(90),
      .pack_count_threshold = 4,
      .max_packs_per_merge = 64,
      .max_pack_bytes = uint64_t{16} << 20,
      .max_merge_bytes = uint64_t{64} << 20,
      .geometric_factor = 2,
  };
}

// Larger and slower than the shadow lane: here two packs of the largest size already fill a merge
// (2 * 256 = 512 MiB).
RepackLaneConfig RepackLaneConfig::blob_defaults() {
  return RepackLaneConfig{
      .min_age = seconds(180),
      .interval = seconds(600),
      .pack_count_threshold = 4,
      .max_packs_per_merge = 64,
      .max_pack_bytes = uint64_t{256} << 20,
      .max_merge_bytes = uint64_t{512} << 20,
      .geometric_factor = 2,
  };
}

SnapshotterConfig SnapshotterConfig::for_codebase(std::string base_dir, std::string codebase_uuid,
                                                  IgnoreConfig ignore,
                                                  StorageBudgetFlag budget_flag) {
  SnapshotterConfig config;
  config.base_dir = std::move(base_dir);
  config.codebase_uuid = std::move(codebase_uuid);
  config.ignore = std::move(ignore);
  config.storage_budget_pause = std::move(budget_flag);
  return config;
}

Result<void> SnapshotterConfig::check() const {
  if (base_dir.empty()) return Err(ConfigError{ConfigError::Kind::kMissingBaseDir});
  if (codebase_uuid.empty()) return Err(ConfigError{ConfigError::Kind::kMissingCodebaseUuid});
  return {};
}

bool SnapshotterConfig::storage_budget_paused() const {
  // The pointer is tested first, so a config without a flag reads as not paused instead of
  // dereferencing null.
  return storage_budget_pause && storage_budget_pause->load(std::memory_order_relaxed);
}

}  // namespace vorlan::base
