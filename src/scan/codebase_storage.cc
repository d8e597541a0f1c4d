/*
 * Gathers the parts of one CodebaseStorage in dependent steps; a failure of either open returns at
 * once through VORLAN_TRY.
 */
#include "src/scan/codebase_storage.h"

#include "src/scan/ignore_defaults.h"
#include "src/storage/storage_open.h"

namespace vorlan::scan {

Result<CodebaseStorage> open_codebase_storage(const std::string& root,
                                              const SnapshotterConfig& config) {
  storage::OpenedStorage opened = VORLAN_TRY(storage::open_storage(root, config));
  SecondaryIndex index =
      VORLAN_TRY(SecondaryIndex::at_or_default(opened.shadow.shadow_dir() + "/secondary-index"));
  std::optional<storage::BaselineInfo> baseline;
  // Entries of its own rule out a baseline, so the shared root is not even asked.
  if (index.index().entries().empty()) {
    baseline = opened.shared_root.try_adopt_baseline(ignore_config_hash(config.ignore));
  }
  // The moves come last because the steps above still use `shadow` and `shared_root`.
  return CodebaseStorage{.shadow = std::move(opened.shadow),
                         .shared_root = std::move(opened.shared_root),
                         .secondary_index = std::move(index),
                         .baseline = std::move(baseline)};
}

}  // namespace vorlan::scan
