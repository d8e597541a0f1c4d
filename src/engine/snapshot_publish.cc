// The publish step of the snapshot writer: tree, commit, pack, reference, index file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "src/base/file_lock.h"
#include "src/base/in_its_place.h"
#include "src/base/io.h"
#include "src/base/lock_file.h"
#include "src/base/thread.h"
#include "src/base/trace.h"
#include "src/engine/snapshot_writer.h"
#include "src/engine/tree_editor.h"
#include "src/git/commit.h"
#include "src/git/tree.h"
#include "src/scan/change_detection.h"
#include "src/scan/ignore_defaults.h"
#include "src/storage/damaged_refs.h"

namespace vorlan::engine {
namespace {

using base::IndexError;
using base::ObjectError;

// Now, in whole seconds, with the local offset from UTC (UTC when it cannot be told).
git::Signature signature_now(const std::string& name, const std::string& email) {
  const time_t now = ::time(nullptr);
  struct tm local {};
  int offset_minutes = 0;
  if (::localtime_r(&now, &local)) offset_minutes = static_cast<int>(local.tm_gmtoff / 60);
  return git::Signature{.name = name,
                        .email = email,
                        .seconds = static_cast<int64_t>(now),
                        .offset_minutes = offset_minutes};
}

// The base tree's entries, when the tree can be read and decoded: from `cache` when it has the
// tree, else from the store (and then offered to `cache`).
std::optional<std::vector<git::TreeEntry>> load_tree(storage::ShadowRepo& shadow, TreeCache* cache,
                                                     const git::ObjectId& id) {
  if (const std::string* bytes = cache ? cache->find(id) : nullptr) {
    auto parsed = git::parse_tree(*bytes);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }
  auto found = shadow.objects().find(id);
  if (!found || !*found || (*found)->kind != git::ObjectKind::kTree) return std::nullopt;
  auto parsed = git::parse_tree((*found)->bytes);
  if (!parsed) return std::nullopt;
  if (cache) cache->put(id, (*found)->bytes);
  return std::move(*parsed);
}

// Writes `index` to its file through "<file>.lock": created exclusively (a lock file that exists
// fails at once, unless no live process holds it: then another program on the codebase died
// writing it, and it is removed and created anew), written, renamed over the file. The lock file
// never outlives a failure. With `digest` (the index's digest() since it last changed), the bytes
// are not hashed again.
Result<void> write_index_file(scan::SecondaryIndex& index,
                              const std::optional<git::IndexWriteOutcome>& digest) {
  const std::string& path = index.index().file_path();
  const std::string lock_path = path + ".lock";
  auto fail = [&](base::CausePtr cause) {
    return Err(
        IndexError{.kind = IndexError::Kind::kWrite, .path = path, .source = std::move(cause)});
  };
  auto lock = base::LockFile::create(path);
  // Only this program writes the file, and every writer of it holds its lock file under flock.
  // None makes a directory there (a person, a backup or a sync client did): an empty one holds
  // nothing to lose and goes; one with entries stays, and fails every write until it is removed.
  if (!lock && lock.error().os_code() == EEXIST &&
      (base::remove_unless_held(lock_path) || ::rmdir(lock_path.c_str()) == 0)) {
    lock = base::LockFile::create(path);
  }
  if (!lock) {
    // A regular file this user may not open (one another user left, or whose mode forbids it)
    // cannot be seen held or removed here either: it fails every write alike, as a directory.
    if (lock.error().os_code() == EEXIST) {
      if (std::optional<std::string> what = base::what_stops_a_lock_file(lock_path)) {
        return fail(
            base::in_its_place("unable to create " + lock_path, lock_path, std::move(*what)));
      }
    }
    return fail(base::share_cause(std::move(lock.error())));
  }
  auto written =
      digest ? index.index().write(lock->fd(), *digest) : index.index().write(lock->fd());
  if (!written) return fail(base::share_cause(std::move(written.error())));
  if (auto closed = lock->close(); !closed) {
    return fail(base::share_cause(std::move(closed.error())));
  }
  if (auto committed = std::move(*lock).commit(); !committed) {
    return fail(base::share_cause(std::move(committed.error())));
  }
  index.mutable_index().note_written(*written);
  std::optional<uint32_t> mtime = io::mtime_secs(path);
  if (!mtime) return Err(IndexError{.kind = IndexError::Kind::kPostWriteStat, .path = path});
  index.set_index_mtime_secs(mtime);
  return {};
}

// Fails when the shadow repository's pack directory was removed while the pass ran: the trees
// and blobs that it found there and did not write again are gone, and a commit naming them could
// never be read. The next pass begins on what is on disk then and writes them anew.
Result<void> check_packs_kept(storage::ShadowRepo& shadow) {
  if (!shadow.objects().pack_dir_removed()) return {};
  return Err(ObjectError{
      .kind = ObjectError::Kind::kWrite,
      .source = base::make_cause(fmt::format("the pack directory of {} was removed during the pass",
                                             shadow.shadow_dir()))});
}

// Fails when a pack of the shadow repository was let go while the pass ran: a read met an entry
// whose bytes are wrong, or a listing found it deleted. The trees and commits it held, the
// parent's history among them, may be gone; a commit on that parent, or naming those trees,
// could never be read whole. The pass that runs next judges the history first.
Result<void> check_no_packs_let_go(storage::ShadowRepo& shadow) {
  if (!shadow.objects().packs_let_go()) return {};
  return Err(ObjectError{
      .kind = ObjectError::Kind::kWrite,
      .source = base::make_cause(fmt::format(
          "packs of {} were found damaged or deleted during the pass", shadow.shadow_dir()))});
}

// Fails when packs of the blob store (or of another object directory blobs were taken from) were
// deleted while the pass ran: blobs that the pass found there and did not write again may be
// gone, and a tree naming them could never be read. The next pass is a start-up pass, which
// writes again whatever its index names and no store holds.
Result<void> check_blobs_kept(storage::ShadowRepo& shadow) {
  auto external = shadow.borrow_external();
  external->refresh_changed();
  if (!external->objects_lost()) return {};
  return Err(
      ObjectError{.kind = ObjectError::Kind::kWrite,
                  .source = base::make_cause(fmt::format(
                      "packs that blobs of the pass were found in were deleted during the pass, "
                      "beside {}",
                      shadow.shadow_dir()))});
}

// The parent commit `id`, which the reference `ref` names: nothing when it is known to be nowhere
// (its packs were deleted, or another program wrote an unknown id into the reference). Fails when
// that cannot be told (a pack that cannot be read may hold it), with a line on standard error
// that names the file and the reason: no commit may then name it, nor start without it. A miss is
// looked up once more after a fresh look at every object directory (ShadowRepo::look_again), as
// the judge that would set the head aside looks: the pack holding it may have come, or come back
// to its name, since this pass listed them, and a head that judge finds whole is built on.
Result<std::optional<storage::StoredObject>> find_parent(storage::ShadowRepo& shadow,
                                                         const SnapshotterConfig& config,
                                                         const std::string& ref,
                                                         const git::ObjectId& id) {
  auto found = shadow.objects().find(id);
  if (found && !found->has_value()) {
    if (auto again = shadow.look_again(); !again) {
      found = Err(std::move(again).error());
    } else {
      found = shadow.objects().find(id);
    }
  }
  if (!found) {
    storage::report_unchecked(
        config.codebase_uuid,
        storage::UncheckedRef{
            .name = ref,
            .why = fmt::format("cannot look up {}: {}", id.hex(), found.error().message())});
    return Err(std::move(found).error());
  }
  return std::move(*found);
}

// The snapshot head names `parent`, which is not in the repository or is no commit: it goes
// aside as the open sets aside a damaged head, with the same line on standard error, so that
// this snapshot starts a new history. Fails, moving nothing, when the reference cannot be
// judged, is no snapshot head the open checks, or stays where it is.
Result<void> set_aside_head(storage::ShadowRepo& shadow, const SnapshotterConfig& config,
                            std::string_view ref_name, const git::ObjectId& parent) {
  const std::string ref = config.ref_prefix + std::string(ref_name);
  auto refused = [&](std::string why) {
    return Err(ObjectError{
        .kind = ObjectError::Kind::kFind,
        .source = base::make_cause(fmt::format(
            "the reference {} names {}, which cannot be read: {}", ref, parent.hex(), why))});
  };
  if (ref_name != SnapshotOptions::kDefaultRefName) return refused("it is not the snapshot head");
  if (auto unchecked =
          storage::set_aside_and_report(shadow, config.codebase_uuid, config.ref_prefix)) {
    return refused(unchecked->why);
  }
  auto still = shadow.get_ref_target(ref);
  if (!still) return Err(std::move(still).error());
  if (*still) return refused("it could not be set aside");
  return {};
}

#define VORLAN_PUBLISH_TRY(expr)                                     \
  __extension__({                                                    \
    auto&& publish_result_ = (expr);                                 \
    if (!publish_result_) {                                          \
      failed_at = std::source_location::current();                   \
      base::trace::record_error(publish_result_.error(), failed_at); \
      return ::std::unexpected(std::move(publish_result_).error());  \
    }                                                                \
    std::move(publish_result_).value();                              \
  })

}  // namespace

std::string ignore_config_text(const IgnoreConfig& config) {
  std::string text = "# jor-snapshot ignore config\n";
  text += config.respect_git ? "# respect_git: true\n" : "# respect_git: false\n";
  text += "\n# --- built-in defaults ---\n";
  text += scan::kDefaultIgnorePatterns;
  if (!config.extra_patterns.empty()) {
    text += "\n# --- extra patterns ---\n";
    for (const std::string& p : config.extra_patterns) {
      text += p;
      text += '\n';
    }
  }
  return text;
}

Result<PublishOutcome> SnapshotWriter::publish(std::vector<RelPathBuf> changed_paths,
                                               bool full_rebuild, bool write_index,
                                               const SnapshotOptions& options,
                                               std::optional<std::source_location>& failed_at) {
  PublishOutcome out;
  // The index file's trailer, hashed on a thread of its own while the tree, the commit and the
  // pack are written: the index does not change before step 10, and the file itself is still
  // written only after the reference has moved. Without that thread the write hashes as it goes.
  std::optional<git::IndexWriteOutcome> index_digest;
  base::NamedThread digest_thread;
  if (write_index) {
    auto started =
        base::try_start_thread("jor-index-digest", [&] { index_digest = index_.index().digest(); });
    if (started) digest_thread = std::move(*started);
  }

  // 1. The parent, only where it can still be read: a commit naming a parent that is nowhere
  // would fail `git fsck` for good. After objects were lost, every object of the head's history
  // is judged first (this pass has written again what it found missing of its own files): a head
  // whose history names one known to be absent goes aside, its line on standard error, and this
  // snapshot starts a new history, which the next upload sends whole. A lookup that fails tells
  // nothing: the pass fails, saying why, and the next pass asks again.
  const std::string ref = config_.ref_prefix + options.ref_name;
  if (history_check_due_ != nullptr && *history_check_due_ &&
      options.ref_name == SnapshotOptions::kDefaultRefName) {
    if (auto unchecked =
            storage::set_aside_and_report(shadow_, config_.codebase_uuid, config_.ref_prefix,
                                          storage::HistoryCheck::kEveryObject)) {
      VORLAN_PUBLISH_TRY(Result<void>(
          Err(ObjectError{.kind = ObjectError::Kind::kFind,
                          .source = base::make_cause(fmt::format(
                              "the reference {} cannot be checked after objects were lost: {}",
                              unchecked->name, unchecked->why))})));
    }
  }
  auto read_parent = shadow_.get_ref_target(ref);
  if (!read_parent && options.ref_name == SnapshotOptions::kDefaultRefName) {
    // A head that another program left unreadable (a symbolic reference, a directory, garbage)
    // would fail every snapshot: the references are judged as at the open, what cannot stand goes
    // aside with its line, and this snapshot starts a new history.
    if (!storage::set_aside_and_report(shadow_, config_.codebase_uuid, config_.ref_prefix)) {
      read_parent = shadow_.get_ref_target(ref);
    }
  }
  std::optional<git::ObjectId> parent = VORLAN_PUBLISH_TRY(std::move(read_parent));
  std::optional<storage::StoredObject> parent_commit;
  if (parent) {
    parent_commit = VORLAN_PUBLISH_TRY(find_parent(shadow_, config_, ref, *parent));
    if (!parent_commit || parent_commit->kind != git::ObjectKind::kCommit) {
      VORLAN_PUBLISH_TRY(set_aside_head(shadow_, config_, options.ref_name, *parent));
      parent.reset();
      parent_commit.reset();
    }
  }

  // 2. The parent's tree; one that does not parse only means the tree is built whole. So does a
  // parent that this process did not publish last (another program moved the reference, back to
  // an older commit say): its tree is not the index's before this pass's changes.
  std::optional<git::ObjectId> base_tree;
  const bool whole = full_rebuild || shadow_.last_moved_to(ref) != parent;
  if (parent_commit) {
    if (auto c = git::parse_commit(parent_commit->bytes)) base_tree = c->tree;
  }

  // 3.-5. The tree.
  std::optional<std::vector<git::TreeEntry>> base_entries;
  if (base_tree && !whole && !changed_paths.empty()) {
    if (tree_cache_) tree_cache_->start_pass();
    base_entries = load_tree(shadow_, tree_cache_, *base_tree);
  }
  const git::IndexFile& index = index_.index();
  if (base_tree && !whole && changed_paths.empty()) {
    out.tree_strategy = TreeStrategy::kReused;
    out.tree_id = *base_tree;
  } else if (base_entries) {
    out.tree_strategy = TreeStrategy::kIncremental;
    std::vector<TreeUpsert> upserts;
    std::vector<std::string_view> removals;
    const scan::IndexSlice slice(index_);
    for (const RelPathBuf& p : changed_paths) {
      auto [hit, pos] = slice.find_index(p.bytes());
      if (!hit) continue;
      const git::IndexEntry& e = index.entries()[pos];
      const std::string_view path = index.path(e);
      if (e.removed()) {
        removals.push_back(path);
      } else if (is_tree_entry_mode(e.mode)) {
        upserts.push_back(TreeUpsert{.path = path, .id = e.id, .mode = e.mode});
      }
    }
    std::sort(upserts.begin(), upserts.end(),
              [](const TreeUpsert& a, const TreeUpsert& b) { return a.path < b.path; });
    std::sort(removals.begin(), removals.end());
    TreeEditor editor(shadow_.objects(), std::move(*base_entries), tree_cache_);
    for (std::string_view r : removals) VORLAN_PUBLISH_TRY(editor.remove_file(r));
    for (const TreeUpsert& u : upserts) VORLAN_PUBLISH_TRY(editor.upsert(u));
    out.tree_id = VORLAN_PUBLISH_TRY(editor.write());
    if (tree_cache_) tree_cache_->end_pass();
    out.tree_upserts = upserts.size();
    out.tree_removals = removals.size();
  } else {
    out.tree_strategy = TreeStrategy::kFull;
    std::vector<TreeUpsert> upserts;
    upserts.reserve(index.entries().size());
    for (const git::IndexEntry& e : index.entries()) {
      if (e.removed() || !is_tree_entry_mode(e.mode)) continue;
      upserts.push_back(TreeUpsert{.path = index.path(e), .id = e.id, .mode = e.mode});
    }
    out.tree_id = VORLAN_PUBLISH_TRY(build_full_tree(shadow_.objects(), upserts));
    out.tree_upserts = upserts.size();
  }

  // 6. The message, with the ignore-configuration blob when the message wants its id.
  CommitContext context;
  if (options.message.is_computed()) {
    const git::ObjectId ignore_blob = VORLAN_PUBLISH_TRY(
        shadow_.write_deduped(git::ObjectKind::kBlob, ignore_config_text(config_.ignore)));
    context.ignore_blob_id = ignore_blob.hex();
    context.latency = std::chrono::steady_clock::now() - options.requested_at;
  }
  const std::string message = options.message.render(context);

  // 7. The commit.
  git::Commit commit{.tree = out.tree_id,
                     .author = signature_now(options.signature_name, options.signature_email)};
  if (parent) commit.parents.push_back(*parent);
  commit.committer = commit.author;
  commit.message = message;
  Result<std::string> encoded = [&]() -> Result<std::string> {
    try {
      return git::encode_commit(commit);
    } catch (const std::invalid_argument& e) {
      return Err(
          ObjectError{.kind = ObjectError::Kind::kWrite, .source = base::make_cause(e.what())});
    }
  }();
  const std::string bytes = VORLAN_PUBLISH_TRY(std::move(encoded));
  auto written = shadow_.objects().write(git::ObjectKind::kCommit, bytes);
  if (!written) {
    written = Err(ObjectError{.kind = ObjectError::Kind::kWrite,
                              .source = std::make_shared<const Error>(written.error())});
  }
  out.commit_id = VORLAN_PUBLISH_TRY(std::move(written));

  // 8. Every object of the pass into one pack, before any reference names them.
  VORLAN_PUBLISH_TRY(shadow_.flush_to_pack());

  // Objects found in the packs were not written again: the reference may name them only while
  // those packs are still there.
  VORLAN_PUBLISH_TRY(check_packs_kept(shadow_));
  VORLAN_PUBLISH_TRY(check_no_packs_let_go(shadow_));
  VORLAN_PUBLISH_TRY(check_blobs_kept(shadow_));
  // Every pack the commit may need is named in the known-packs record before the reference names
  // the commit: a kill after this leaves a record that the next open judges by.
  if (known_packs_ != nullptr) {
    auto external = shadow_.borrow_external();
    known_packs_->note_packs(
        {&shadow_.objects().pack_reader(), external->packs_of(blob_objects_dir_)});
  }

  // 9. The reference, only if nobody moved it meanwhile.
  auto moved = shadow_.update_ref_cas(ref, parent, out.commit_id);
  const auto* refused = moved ? nullptr : moved.error().get<base::RefError>();
  if (refused != nullptr && refused->kind == base::RefError::Kind::kUpdate &&
      options.ref_name == SnapshotOptions::kDefaultRefName) {
    // Another program left at the head's name what no move can replace (a directory, which reads
    // as no reference): the references are judged as at the open, what cannot stand goes aside
    // with its line, and the move is made once more if the head then holds this commit's parent.
    if (!storage::set_aside_and_report(shadow_, config_.codebase_uuid, config_.ref_prefix)) {
      if (auto now = shadow_.get_ref_target(ref); now && *now == parent) {
        moved = shadow_.update_ref_cas(ref, parent, out.commit_id);
      }
    }
  }
  VORLAN_PUBLISH_TRY(std::move(moved));

  // 10. The index: removed entries go in any case; the file only when asked.
  if (digest_thread.joinable()) {
    if (std::exception_ptr fault = digest_thread.join()) std::rethrow_exception(fault);
  }
  index_.mutable_index().remove_flagged();
  if (write_index) {
    VORLAN_PUBLISH_TRY(write_index_file(index_, index_digest));
    out.index_written = true;
  }

  // 11.
  base::trace::record("tree_strategy", tree_strategy_name(out.tree_strategy));
  base::trace::record("tree_upserts", out.tree_upserts);
  base::trace::record("tree_removals", out.tree_removals);
  base::trace::record("index_written", out.index_written);
  return out;
}

}  // namespace vorlan::engine
