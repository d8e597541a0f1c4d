// Upload staging: what the uploader's jobs do on a codebase's engine thread. generate_packfile
// stages one pack of the snapshot commits the backend has not registered yet (the commits, the
// trees and blobs the registered snapshot lacks, and each commit's ignore-configuration blob) in
// the codebase's staging directory, with the list of its commits; mark_registered moves the
// registration mark forward to an uploaded commit; remove_packfile deletes a staged pack and its
// index, only inside the upload directory it is given; clear_staging removes what a killed
// process left staged.
//
// A backlog of any length goes up in batches: one pack holds the oldest kMaxPackCommits commits
// above the mark, and its head is the newest of them; once that head is marked, the next call
// stages the next batch. Walks down the snapshot chain stop at kChainWalkCap commits: a chain
// that long means damaged references.
//
// Threads: generate_packfile, build_packfile, commit_metadata, mark_registered and
// cleanup_packfile take the codebase's shadow repository and run only on its engine thread, as
// jobs with exclusive use of the engine state. remove_packfile and clear_staging touch files only
// and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/base/oneshot.h"
#include "src/base/result.h"
#include "src/git/object_id.h"
#include "src/git/sha256.h"
#include "src/manager/codebase_engine.h"
#include "src/manager/manager_error.h"
#include "src/manager/snapshot_metadata.h"
#include "src/storage/shadow_repo.h"

namespace vorlan::manager {

// The newest snapshot, moved by every snapshot pass.
inline constexpr std::string_view kHeadRef = "refs/quokka/snapshots/head";
// The newest snapshot the backend has accepted; only mark_registered moves it.
inline constexpr std::string_view kRegisteredRef = "refs/quokka/snapshots/last-registered";
// At most this many commits go into one pack.
inline constexpr size_t kMaxPackCommits = 10'000;
// A first-parent walk longer than this ends with ChainWalkDepthExceeded.
inline constexpr size_t kChainWalkCap = 1'000'000;

// One commit of a staged pack.
struct CommitInfo {
  git::ObjectId commit_id;
  git::ObjectId tree_id;
  std::optional<SnapshotMetadata> metadata;  // absent: the message holds none that can be read
};

// A pack staged for upload.
struct PackfileResult {
  std::string path;  // the ".pack" file in the staging directory; its ".idx" lies beside it
  git::ObjectId pack_id;
  git::Sha256Digest sha256;  // of the pack file's bytes
  uint64_t size = 0;
  std::vector<CommitInfo> commits;    // oldest first; never empty
  git::ObjectId head;                 // the last of `commits`: the commit to mark once uploaded
  std::optional<git::ObjectId> base;  // the mark when the pack was made; absent without one
};

enum class AdvanceResult : uint8_t {
  kAdvanced = 0,           // the mark now points to the commit
  kAlreadyRegistered = 1,  // the mark is the commit or a later snapshot above it; unchanged
  kNotOnHead = 2,  // no head, the commit is not on its first-parent chain, or the mark is not
                   // below the commit; unchanged
};

// The limits of the walks; tests lower them.
struct StagingLimits {
  size_t max_pack_commits = kMaxPackCommits;
  size_t chain_walk_cap = kChainWalkCap;
};

// The staging directory of the codebase whose shadow repository is in `shadow_dir`.
std::string staging_dir(std::string_view shadow_dir);

// Stages the pack of the unregistered snapshots, oldest batch first; nothing when there is no
// head, the head is the mark, or no object is left to send. The commit list is built before the
// pack is written, so a failure leaves nothing staged. Errors: Engine (a reference cannot be
// read), ChainWalkDepthExceeded (the walk passed the cap), CorruptState ("base commit {} not
// found on first-parent chain of {}", "Cannot read tree hash for commit {}"), PackBuild (an
// object is nowhere, or the pack cannot be written). No reference moves.
Result<std::optional<PackfileResult>, types::Error> generate_packfile(
    storage::ShadowRepo& repo, const StagingLimits& limits = StagingLimits());

// The CommitInfo of each commit, in the order given. A commit whose tree cannot be read (the
// commit or its tree missing or unreadable) ends the call with CorruptState "Cannot read tree
// hash for commit {}".
Result<std::vector<CommitInfo>, types::Error> build_packfile(
    storage::ShadowRepo& repo, std::span<const git::ObjectId> commits);

// The snapshot metadata of a commit's message; nothing for a missing or unreadable commit, a
// message that is not UTF-8 or holds no readable metadata.
std::optional<SnapshotMetadata> commit_metadata(storage::ShadowRepo& repo,
                                                const git::ObjectId& commit);

// Moves the registration mark to `commit_hex` (40 hexadecimal digits) when that commit is on the
// head's first-parent chain and the current mark, if any, lies at most 10,000 first-parent steps
// below it. Errors: InvalidObjectId (nothing read), Engine (reading a reference or writing the
// mark failed), ChainWalkDepthExceeded.
Result<AdvanceResult, types::Error> mark_registered(storage::ShadowRepo& repo,
                                                    std::string_view commit_hex,
                                                    const StagingLimits& limits = StagingLimits());

// Deletes a staged ".pack" and its ".idx" (the path may name either), the pack first, when the
// path's parent directory resolves to `upload_dir`. A file already gone counts as deleted. Errors
// (Io): "Path has no filename: {}", "Path has no parent directory: {}", "Cannot resolve parent of
// {}: {}", "Cannot cleanup file outside upload directory root: {}", "Path must have .pack or .idx
// extension: {}", or the failed deletion's own error (the index is then not tried).
Result<void, types::Error> remove_packfile(const std::string& upload_dir, const std::string& path);

// remove_packfile within the codebase's staging directory.
Result<void, types::Error> cleanup_packfile(storage::ShadowRepo& repo, const std::string& path);

// Removes every regular file directly in `dir` (what a killed process left staged) that no live
// process holds under its flock (remove_unless_held, file_lock.h): the temporary files of a pack
// another program on the codebase is writing stay. Anything else, and every failure, is left
// alone. A pack an upload has open stays readable to it.
void clear_staging(const std::string& dir);

// The job an engine gets first when it opens: clear_staging of its codebase's staging directory,
// then `done` is answered. Commands run in order, so it runs before any upload job of that engine;
// the manager awaits `done` before the engine is reachable, so staging is empty once it is.
CodebaseEngine::Job staging_sweep_job(base::OneShotSender<std::monostate> done);

}  // namespace vorlan::manager
