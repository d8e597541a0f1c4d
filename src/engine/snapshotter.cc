#include "src/engine/snapshotter.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>

#include <fmt/format.h>

#include "src/base/in_its_place.h"
#include "src/base/io.h"
#include "src/base/said_once.h"
#include "src/engine/git_capture.h"
#include "src/engine/snapshot_writer.h"
#include "src/scan/codebase_storage.h"
#include "src/storage/damaged_refs.h"
#include "src/storage/known_packs.h"
#include "src/storage/pack_reader.h"

namespace vorlan::engine {

Snapshotter::Snapshotter(storage::ShadowRepo shadow_repo, scan::SecondaryIndex index,
                         storage::SharedRoot root, SnapshotterConfig settings, ignore::UserEnv env)
    : shadow(std::move(shadow_repo)),
      secondary_index(std::move(index)),
      blob_objects_dir(root.objects_dir()),
      known_packs(storage::KnownPacks::open(shadow.shadow_dir(), blob_objects_dir)),
      shared_root(std::move(root)),
      config(std::move(settings)),
      user_env(std::move(env)),
      changes(config.max_pending_changes, config.ignore.respect_git),
      rule_cache(std::make_shared<ignore::RuleCache>()),
      ignore_node(
          scan::IgnoreNode::create(shadow.work_tree(), config.ignore, user_env, rule_cache)) {}

Result<std::unique_ptr<Snapshotter>> Snapshotter::open(const std::string& root,
                                                       SnapshotterConfig config,
                                                       ignore::UserEnv env) {
  scan::CodebaseStorage opened = VORLAN_TRY(scan::open_codebase_storage(root, config));
  std::optional<storage::BaselineInfo> baseline = std::move(opened.baseline);
  std::unique_ptr<Snapshotter> s(
      new Snapshotter(std::move(opened.shadow), std::move(opened.secondary_index),
                      std::move(opened.shared_root), std::move(config), std::move(env)));
  // Offered only while the index is empty; no lock is taken here, the copy is atomic.
  if (baseline) s->try_adopt_shared_index(*baseline);
  // A pack that the history may need and is no longer there whole was deleted while no engine
  // watched (a cleaner while the program was stopped or before a kill), cut short by a power
  // loss, or merged by a repack; a record that tells nothing beside packs may hide the same.
  // Objects that the history names may have gone with it: the first pass writes again what the
  // index names and no store holds, and judges the whole history before it builds on it. The
  // record keeps the mark until then.
  if (s->known_packs.loss_found()) {
    s->shadow_repo_lost = true;
    s->history_check_due = true;
    s->known_packs.mark_due();
  }
  return s;
}

Snapshotter::~Snapshotter() {
  // Whatever a failed or unfinished pass left in memory still reaches disk; nothing is done with
  // the outcome, a destructor has no one to tell.
  (void)shadow.flush_to_pack();
  record_known_packs();
}

Result<void> Snapshotter::look_for_lost_objects() {
  // Packs deleted since the last look must not vouch for objects a pass would otherwise write.
  // When the whole shadow repository went, so did the blobs of the sanitised `.git` files that
  // the index names: until a pass succeeds, each is a start-up pass, which writes again whatever
  // the index names and no store holds.
  if (VORLAN_TRY(shadow.objects().begin_pass())) {
    shadow_repo_lost = true;
    history_check_due = true;
    known_packs.mark_due();
  }
  // Blob store packs deleted since the last look (someone freeing space; a repack's merged packs
  // do not count) may have taken with them what the index and the caches vouch for. Then the
  // pass is a start-up pass too.
  auto external = shadow.borrow_external();
  external->refresh_changed();
  if (external->take_objects_lost()) {
    shadow_repo_lost = true;
    history_check_due = true;
    known_packs.mark_due();
  }
  // Shadow packs let go are judged by the next pass; until then the record keeps them named.
  if (shadow.objects().packs_let_go()) known_packs.mark_due();
  return {};
}

bool Snapshotter::loss_found(const storage::ShadowRepo::ExternalBorrow& external) {
  return shadow.objects().packs_let_go() || shadow.objects().pack_dir_removed() ||
         external->objects_lost();
}

void Snapshotter::record_known_packs() { settle_known_packs(look_for_lost_objects().has_value()); }

bool Snapshotter::history_known_whole(const storage::ShadowRepo::ExternalBorrow& external) {
  return !history_check_due && !shadow_repo_lost && !loss_found(external);
}

void Snapshotter::settle_known_packs(bool looked) {
  // A loss not judged yet keeps what the record names, marked, so that the next open finds it
  // again. The judgement and the packs the record keeps come from the same readers.
  auto external = shadow.borrow_external();
  const bool judged = looked && history_known_whole(external);
  if (judged) {
    // A damaged pack the history was judged without has nothing left to give: its files go, or
    // every later start would find them damaged again and judge the whole history anew. One that
    // cannot be removed stays named in the record as it lies.
    shadow.objects().pack_reader().remove_damaged();
    if (storage::PackReader* blobs = external->packs_of(blob_objects_dir)) blobs->remove_damaged();
  }
  known_packs.settle({&shadow.objects().pack_reader(), external->packs_of(blob_objects_dir)},
                     judged);
}

void Snapshotter::note_repack(size_t dir, std::span<const std::string> merged) {
  auto external = shadow.borrow_external();
  known_packs.note_merge({&shadow.objects().pack_reader(), external->packs_of(blob_objects_dir)},
                         dir, merged, history_known_whole(external));
}

std::string Snapshotter::index_path() const {
  return shadow.shadow_dir() + "/" + std::string(kIndexFile);
}

bool Snapshotter::try_adopt_shared_index(const storage::BaselineInfo& baseline) {
  const std::string target = index_path();
  if (!io::atomic_copy(baseline.path, target)) return false;
  // The copy carries the original's time, so that the racy-clean rule judges the copied entries
  // as it would have judged them in the original.
  const int64_t written_at = baseline.marker.index_written_at;
  if (written_at >= 0 && written_at <= int64_t{UINT32_MAX}) {
    const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                      {.tv_sec = written_at, .tv_nsec = 0}};
    (void)::utimensat(AT_FDCWD, target.c_str(), times, 0);
  }
  auto loaded = scan::SecondaryIndex::at_or_default(target);
  if (!loaded) return false;
  secondary_index = std::move(*loaded);
  git_paths = GitPathSweep{};
  return true;
}

Result<SnapshotResult> Snapshotter::write(const SnapshotMode& mode, bool full_rebuild,
                                          const SnapshotOptions& options) {
  auto attempt = [&]() -> Result<SnapshotResult> {
    try {
      git_paths.pass_leaves_nested_free.reset();
      VORLAN_TRY(look_for_lost_objects());
      if (shadow.objects().packs_let_go()) {
        // The history, too, must still be readable whole: a head whose history lost a commit
        // goes aside (its line on standard error), and this pass starts a new history. A lookup
        // that fails tells nothing: the pass fails, saying why, and the next pass asks again.
        if (auto unchecked = storage::set_aside_and_report(
                shadow, config.codebase_uuid, config.ref_prefix, storage::HistoryCheck::kCommits)) {
          return Err(base::ObjectError{
              .kind = base::ObjectError::Kind::kFind,
              .source = base::make_cause(
                  fmt::format("the reference {} cannot be checked after packs were deleted: {}",
                              unchecked->name, unchecked->why))});
        }
        shadow.objects().clear_packs_let_go();
        shadow_repo_lost = true;
        history_check_due = true;
      }
      const SnapshotMode startup = SnapshotMode::startup();
      const SnapshotMode& pass_mode = shadow_repo_lost ? startup : mode;
      const bool rebuild = full_rebuild || shadow_repo_lost;
      if (write_) return write_(*this, pass_mode, rebuild, options);
      return engine_writer(*this, pass_mode, rebuild, options);
    } catch (...) {
      git_paths.pass_ended(false, secondary_index.index());
      throw;
    }
  };
  Result<SnapshotResult> result = attempt();
  // A pass that found packs damaged or deleted while it ran fails before its reference moves:
  // what it built may name objects that went with them, on a parent whose history lost them. It
  // runs once more at once; that pass judges the history first and is a start-up pass, which
  // writes again what the tree still holds. So the request is answered by a snapshot on a history
  // that can be read whole, not by a failure.
  if (!result && loss_found(shadow.borrow_external())) {
    git_paths.pass_ended(false, secondary_index.index());
    result = attempt();
  }
  git_paths.pass_ended(result.has_value(), secondary_index.index());
  if (result) {
    shadow_repo_lost = false;
    history_check_due = false;
  }
  say_lasting_failure(result);
  // The packs this pass wrote or found are named before the next pass; a pass that judged the
  // history whole lets the record forget the packs gone.
  settle_known_packs(/*looked=*/true);
  return result;
}

void Snapshotter::say_lasting_failure(const Result<SnapshotResult>& result) const {
  const std::string subject = "codebase " + config.codebase_uuid + " snapshots";
  if (result) {
    base::forget_said(subject);
    return;
  }
  // Something of the wrong kind where a lock file goes (a directory at the head's or the index's
  // lock) fails every pass alike, and the answer says only that the snapshot failed: the line
  // names what to remove, once for the burst.
  if (const base::InItsPlace* in_place = base::find_in_its_place(result.error())) {
    say_cannot_be_taken(*in_place);
  }
}

void Snapshotter::say_cannot_be_taken(const base::InItsPlace& in_place) const {
  base::say_once("codebase " + config.codebase_uuid + " snapshots",
                 fmt::format("vorlan: codebase {}: snapshots cannot be taken: {}\n",
                             config.codebase_uuid, in_place.message()));
}

Result<SnapshotResult> Snapshotter::engine_writer(Snapshotter& s, const SnapshotMode& mode,
                                                  bool full_rebuild,
                                                  const SnapshotOptions& options) {
  SnapshotWriter writer(s.shadow, s.secondary_index, s.blob_objects_dir, s.ignore_node, s.config,
                        options.requested_at, s.user_env);
  writer.set_git_capture([&s](SnapshotWriter& w, SnapshotMode::Kind kind, IngestionPlan& plan) {
    plan_git_dir_capture(w, kind, plan, s.git_paths);
  });
  writer.set_tree_cache(&s.trees);
  writer.set_history_check(&s.history_check_due);
  writer.set_known_packs(&s.known_packs);
  return writer.execute(mode, full_rebuild, options);
}

}  // namespace vorlan::engine
