// Where the system keeps its data under the snapshots base directory: one bare shadow repository
// per codebase in "codebases/<uuid>", and one shared root per working tree, in
// "stores/<store key>" (trees named ".codex", ".claude" or ".agents", and trees whose store
// directory exists already) or else in "roots/<shared root key>". Also the clean-up of what must
// not stay in a shadow repository between two opens.
//
// Free functions; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "src/base/result.h"
#include "src/storage/shared_root.h"

namespace vorlan::storage {

// The text of the HEAD file that exists only while the shadow repository is being opened.
inline constexpr std::string_view kShadowHeadText = "ref: refs/heads/main\n";

// <base_dir>/codebases/<codebase_uuid>.
std::string shadow_repo_dir(const std::string& base_dir, const std::string& codebase_uuid);

// The shared root of the working tree whose canonical path is `canonical_work_tree`. Only tests
// for the store directory; creates nothing. A failed test is Error::Io.
Result<SharedRoot> choose_shared_root(const std::string& base_dir,
                                      const std::string& canonical_work_tree);

// Removes from `shadow_dir` the files "config", "description", "secondary-index.write-time", the
// directory trees "hooks", "info", "objects/info" and "upload", and what a killed writer may have
// left: the lock files "secondary-index.lock", "packed-refs.lock" and every "*.lock" below "refs",
// and the temporary files of "objects/pack" and of the directory itself (see
// remove_dead_temporaries). Two programs may use one shadow repository at once, so a lock or
// temporary file that a live process still holds under its flock stays (remove_unless_held,
// file_lock.h). Every failure, a missing entry included, is ignored; symbolic links are removed,
// never followed.
void clean_shadow_repo(const std::string& shadow_dir);

// Removes the temporary files (names starting with ".tmp") that killed writers left in the
// directory `pack_dir` (a pack directory, or a shadow repository's own), which other processes
// may be writing into at the same time: a file that a live writer holds under its flock stays.
// A pack file set aside by a damaged pack's removal is never removed as a temporary file: it is
// settled (settle_pack_aside, damaged_pack_removal.h), removed only when it is provably the file
// found damaged, else put back at its pack name. Failures are ignored.
void remove_dead_temporaries(const std::string& pack_dir);

}  // namespace vorlan::storage
