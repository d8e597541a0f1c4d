// Snapshotter is the engine state of one codebase: its shadow repository with the secondary
// index, the shared root and blob store of its working tree, its settings, the pending changed
// paths, the ignore rules of its root and the two flags that make the next pass a full one.
// Everything a snapshot job does to a codebase, it does to this.
//
// open() builds it from a working-tree root: the storage open (shadow repository, shared root,
// outside object sources), the secondary index and, while that index is empty, a baseline index
// that another codebase of the same tree published. startup() then runs once (the first snapshot,
// and the shared root's baseline protocol); each later pass is snapshot().
//
// Threads: created, used and destroyed on the codebase's engine thread only. The writer it calls
// starts scoped threads of its own, joined before it returns; lane workers get copies of what
// they need, never the Snapshotter. Not movable: the destructor first writes the objects still
// held in memory into a pack, and only then are the members released.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "src/base/in_its_place.h"
#include "src/base/result.h"
#include "src/base/snapshotter_config.h"
#include "src/engine/change_buffer.h"
#include "src/engine/git_capture.h"
#include "src/engine/ingestion_plan.h"
#include "src/engine/snapshot_types.h"
#include "src/engine/tree_cache.h"
#include "src/ignore/rule_cache.h"
#include "src/ignore/user_env.h"
#include "src/scan/ignore_node.h"
#include "src/scan/secondary_index.h"
#include "src/storage/known_packs.h"
#include "src/storage/shadow_repo.h"
#include "src/storage/shared_root.h"

namespace vorlan::engine {

class Snapshotter;

// How a pass has its snapshot written: the engine's SnapshotWriter (with the `.git` capture),
// or what a test puts in its place.
using SnapshotWriteFn = std::function<Result<SnapshotResult>(
    Snapshotter&, const SnapshotMode&, bool full_rebuild, const SnapshotOptions&)>;

class Snapshotter {
 public:
  static constexpr std::string_view kIndexFile = "secondary-index";

  // Opens the codebase at `root` with `config` (moved in whole). `env` is where the ignore rules
  // find the global excludes file. Errors: those of the storage open (ConfigError,
  // RepositoryError, Error::Io) and of reading the secondary index; a baseline that cannot be
  // adopted is no error (the index stays empty). A failed open leaves on disk what it created.
  static Result<std::unique_ptr<Snapshotter>> open(
      const std::string& root, SnapshotterConfig config,
      ignore::UserEnv env = ignore::UserEnv::current());

  Snapshotter(const Snapshotter&) = delete;
  Snapshotter& operator=(const Snapshotter&) = delete;
  // Writes the objects still held in memory into a pack (its outcome is not looked at) and
  // settles the known-packs record. Nothing the next run needs waits for this: the process may
  // end before an engine closes (the thread is detached, and nobody waits for it after the
  // answer to "shutdown" or the end of the input), so each pass names its packs in the record
  // before its reference moves, and objects held in memory after a pass are named by no reference.
  ~Snapshotter();

  // Makes the secondary index a copy of a published baseline: copied over the index file, dated
  // as the marker says when that fits in 32 bits (0 ns), and loaded. False when the copy or the
  // load failed; the index in memory is then the one before.
  bool try_adopt_shared_index(const storage::BaselineInfo& baseline);

  // The start-up pass: packs the blob store's loose objects, adopts a baseline or takes the
  // shared root's "init.lock", writes the first snapshot (start-up mode, full rebuild) and
  // publishes the baseline when it holds the lock or changed much. Errors: taking "init.lock",
  // and the writer's (after which both flags are set).
  Result<void> startup(const SnapshotOptions& options);

  // One snapshot pass over the pending changes: incremental, or full after an overflow, an
  // ignore-rule change or when `needs_full_scan` is set. A pass that fails in any way gives its
  // paths back and sets both flags; a success clears them. A failure that lasts until a person
  // acts (a directory in the place of the head's or the index's lock file) is said on standard
  // error, once for its cause, for this pass and the start-up pass alike.
  Result<SnapshotResult> snapshot(const SnapshotOptions& options);

  // The secondary index file: "secondary-index" in the shadow repository directory.
  std::string index_path() const;
  // The working tree the engine works on (the repository's work tree, else the root).
  const std::string& root() const { return shadow.work_tree(); }

  // Puts another writer in place of the engine's own: tests make it fail, benchmarks wrap the
  // engine's own to see what each pass did.
  void set_writer_for_testing(SnapshotWriteFn writer) { write_ = std::move(writer); }
  // The engine's own writer: SnapshotWriter with the `.git` capture.
  static Result<SnapshotResult> engine_writer(Snapshotter& s, const SnapshotMode& mode,
                                              bool full_rebuild, const SnapshotOptions& options);

  // Brings the known-packs record (known_packs.h) up to date: new packs appended; written anew
  // without the packs gone when the history is known whole (no loss waits to be judged, and a
  // look at both pack directories finds none), marked when it is not. Called after a repack
  // merged packs and when the engine closes.
  void record_known_packs();
  // The same without the look: after a pass, which looked at its start and before its reference
  // moved. `looked`: whether the last look succeeded.
  void settle_known_packs(bool looked);
  // A repack of this program merged the packs `merged` of pack directory `dir` (0: the shadow
  // repository's, 1: the blob store's) into one the readers now list, and is about to delete
  // them: the record names the merged pack and, when no loss waits to be judged, forgets them
  // (KnownPacks::note_merge).
  void note_repack(size_t dir, std::span<const std::string> merged);
  // Looks at both pack directories for packs deleted since the last look that took objects with
  // them (see ShadowObjects::begin_pass, ExternalBlobReader::take_objects_lost) and sets the two
  // flags below when they did. Shadow packs let go stay to be judged by the pass
  // (ShadowObjects::packs_let_go). Errors: a status that cannot be taken (Io).
  Result<void> look_for_lost_objects();

  // The engine state. Field order is destruction order in reverse: the index and the ignore
  // rules go before the shadow repository.
  storage::ShadowRepo shadow;
  scan::SecondaryIndex secondary_index;
  std::string blob_objects_dir;
  // The record of the packs the history may need, kept true at each change of either pack
  // directory: read at the open, a line appended for each new pack before a reference names its
  // objects.
  storage::KnownPacks known_packs;
  storage::SharedRoot shared_root;
  SnapshotterConfig config;
  ignore::UserEnv user_env;
  ChangeBuffer changes;
  // The tree's compiled rule files, kept from pass to pass; the ignore nodes compile through it.
  std::shared_ptr<ignore::RuleCache> rule_cache;
  scan::IgnoreNode ignore_node;
  bool needs_full_scan = false;
  bool last_pass_failed = false;
  // Set when the shadow repository was found removed under the engine: every pass is then a
  // start-up pass until one succeeds.
  bool shadow_repo_lost = false;
  // Set when objects that the history may name were found lost (packs deleted by someone
  // freeing space, also while the program was stopped, as the known-packs record tells; blobs
  // the index names and no store holds): the next pass that publishes first judges every object
  // of the head's history, and sets the head aside when one is known to be absent, so that no
  // snapshot builds on a history that cannot be read or uploaded. Cleared by a pass that
  // succeeds.
  bool history_check_due = false;
  // What the passes know of the ".git" components in the index, for the `.git` capture.
  GitPathSweep git_paths;
  // The trees the last pass wrote or read, for the next pass's tree edit.
  TreeCache trees;

 private:
  Snapshotter(storage::ShadowRepo shadow, scan::SecondaryIndex index, storage::SharedRoot root,
              SnapshotterConfig config, ignore::UserEnv env);

  // Whether no loss waits to be judged, as this engine and the readers of `external` know.
  bool history_known_whole(const storage::ShadowRepo::ExternalBorrow& external);
  // Whether either pack directory lost objects that the next pass's start has not judged yet:
  // shadow packs let go (deleted, or found damaged by a read), the shadow pack directory removed,
  // blob store packs let go.
  bool loss_found(const storage::ShadowRepo::ExternalBorrow& external);

  Result<SnapshotResult> write(const SnapshotMode& mode, bool full_rebuild,
                               const SnapshotOptions& options);
  // After a pass: a failure that lasts (a cause InItsPlace) is said on standard error once for
  // its cause (base::say_once); a success forgets it.
  void say_lasting_failure(const Result<SnapshotResult>& result) const;
  // Says once for its cause that snapshots cannot be taken because of what lies in the way.
  void say_cannot_be_taken(const base::InItsPlace& in_place) const;

  SnapshotWriteFn write_;
};

}  // namespace vorlan::engine
