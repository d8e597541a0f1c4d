// The storage open: what a codebase's engine thread runs first to turn a codebase root and its
// settings into a ready ShadowRepo and the SharedRoot of its working tree. It looks at the user's
// repository at the root (read only: nothing is ever written there), picks the shared root,
// creates the storage directories it needs, opens the shadow repository, removes leftovers from
// it, removes the temporary packs that killed writers left in the shared root (those of live
// writers, in this or another process, stay) and sets aside the snapshot references that a power
// loss damaged (see damaged_refs.h), with one line on standard error each. Loading the codebase's
// secondary index and offering it a published baseline belong to the same open but need the scan
// library, which builds on this one: scan::open_codebase_storage runs this open and then those two
// steps.
//
// Free function; runs on the codebase's engine thread. Several codebases may open at once, also
// codebases sharing one shared root: directory creation tolerates what exists already.
#pragma once

#include <string>

#include "src/base/result.h"
#include "src/base/snapshotter_config.h"
#include "src/storage/shadow_repo.h"
#include "src/storage/shared_root.h"

namespace vorlan::storage {

struct OpenedStorage {
  ShadowRepo shadow;
  SharedRoot shared_root;
};

// Errors: ConfigError for an empty base_dir or codebase_uuid; RepositoryError::Discover for a root
// that is a repository but cannot be used (unreadable, or owned by another user); a ".git" that
// Git would not take as a repository (an empty directory, an interrupted `git init`, a ".git"
// file naming nothing) is no repository and no error. Error::Io for
// canonicalisation, directory creation and HEAD; RepositoryError::Open when the shadow
// repository does not open, or a snapshot reference cannot be checked (the commit it names
// cannot be looked up: a pack that cannot be read). A failed open leaves what it created for the
// next one to reuse.
Result<OpenedStorage> open_storage(const std::string& root, const SnapshotterConfig& config);

}  // namespace vorlan::storage
