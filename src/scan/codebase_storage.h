// The whole storage open of one codebase: the storage open proper (shadow repository, shared
// root, outside object sources), then the codebase's secondary index from "secondary-index" in
// its shadow repository directory and, only while that index holds no entries, the baseline that
// another codebase of the same working tree published for the same ignore configuration. The
// baseline is only offered here; copying it in is the snapshot engine's, under the shared root's
// locks.
//
// Free function; runs on the codebase's engine thread, which then owns everything returned.
#pragma once

#include <optional>
#include <string>

#include "src/base/result.h"
#include "src/base/snapshotter_config.h"
#include "src/scan/secondary_index.h"
#include "src/storage/shadow_repo.h"
#include "src/storage/shared_root.h"

namespace vorlan::scan {

struct CodebaseStorage {
  storage::ShadowRepo shadow;
  storage::SharedRoot shared_root;
  SecondaryIndex secondary_index;
  // A published baseline the codebase may adopt; never set when `secondary_index` has entries.
  std::optional<storage::BaselineInfo> baseline;
};

// Errors: those of storage::open_storage, then the secondary index's IndexError::kRead. A
// missing or unusable baseline is no error: `baseline` stays empty.
Result<CodebaseStorage> open_codebase_storage(const std::string& root,
                                              const SnapshotterConfig& config);

}  // namespace vorlan::scan
