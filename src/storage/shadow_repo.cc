/*
 * Turns the results of the reference store, the overlay object store and the outside reader into
 * one set of answers and typed errors for a codebase. Reference moves check the name, go through
 * the reference store and are then remembered in memory, so a caller can ask which id was set
 * last. Existence checks ask the outside directories first and the repository's own objects for
 * what is left. Access to the outside reader goes through a borrow flag kept in the repository
 * object, so a method that borrows cannot run while its caller holds a borrow.
 */
#include "src/storage/shadow_repo.h"

#include <stdexcept>

#include <fmt/format.h>

#include "src/git/commit.h"
#include "src/git/ref_name.h"
#include "src/storage/damaged_pack_removal.h"
#include "src/storage/dir_stamp.h"

namespace vorlan::storage {

// The parameters are moved from, so the reference store and the object store take their paths from
// the member `shadow_dir_`, which has to stay declared before both of them.
ShadowRepo::ShadowRepo(std::string shadow_dir, std::string work_tree,
                       std::optional<std::string> index_path, ExternalBlobReader external,
                       std::vector<SubmoduleInfo> submodules)
    : shadow_dir_(std::move(shadow_dir)),
      work_tree_(std::move(work_tree)),
      index_path_(std::move(index_path)),
      submodules_(std::move(submodules)),
      refs_(shadow_dir_),
      objects_(shadow_dir_ + "/objects"),
      external_(std::make_unique<ExternalBlobReader>(std::move(external))) {}

ShadowRepo::ExternalBorrow::ExternalBorrow(ShadowRepo& repo) : repo_(repo) {
  // Throwing here leaves the flag set for the first borrower: the destructor does not run for a
  // borrow whose constructor threw, so only the active borrow clears it.
  if (repo_.external_borrowed_) {
    throw std::logic_error("the external object reader is already borrowed");
  }
  repo_.external_borrowed_ = true;
}

Result<std::optional<git::ObjectId>> ShadowRepo::get_ref_target(std::string_view name) {
  auto value = refs_.read(name);
  if (!value) {
    return Err(base::RefError{.kind = base::RefError::Kind::kRead,
                              .refname = std::string(name),
                              .source = value.error()});
  }
  // Two layers: a failed read was returned above, while an empty optional inside a good result
  // means the reference does not exist, which is no error.
  if (!value->has_value()) return std::optional<git::ObjectId>();
  // The snapshot references are never symbolic: one that is was written by another program, and
  // is a reference that cannot be read, which the reference check sets aside.
  if (!(*value)->id) {
    return Err(base::RefError{.kind = base::RefError::Kind::kRead,
                              .refname = std::string(name),
                              .source = base::make_cause(fmt::format(
                                  "it is a symbolic reference to {}", (*value)->symbolic_target))});
  }
  return (*value)->id;
}

Result<void> ShadowRepo::update_ref_cas(std::string_view name,
                                        const std::optional<git::ObjectId>& expected,
                                        const git::ObjectId& new_id) {
  if (auto valid = git::check_ref_name(name); !valid) {
    return Err(base::RefError{.kind = base::RefError::Kind::kInvalidName,
                              .refname = std::string(name),
                              .source = valid.error()});
  }
  auto moved = refs_.update_cas(name, expected, new_id, kRefLogMessage);
  if (!moved) {
    // Only a failed precondition tells the caller that the reference held something else than
    // `expected`; other failures say nothing about its value.
    return Err(base::RefError{.kind = moved.error().precondition_failed
                                          ? base::RefError::Kind::kConcurrentUpdate
                                          : base::RefError::Kind::kUpdate,
                              .refname = std::string(name),
                              .source = moved.error().cause});
  }
  // Recorded only after the move succeeded, so a failed one leaves the id of the last successful
  // move in place.
  moved_to_.insert_or_assign(std::string(name), new_id);
  return {};
}

Result<void> ShadowRepo::set_ref(std::string_view name, const git::ObjectId& new_id) {
  if (auto valid = git::check_ref_name(name); !valid) {
    return Err(base::RefError{.kind = base::RefError::Kind::kInvalidName,
                              .refname = std::string(name),
                              .source = valid.error()});
  }
  auto moved = refs_.update(name, new_id, kRefLogMessage);
  if (!moved) {
    return Err(base::RefError{.kind = base::RefError::Kind::kUpdate,
                              .refname = std::string(name),
                              .source = moved.error()});
  }
  moved_to_.insert_or_assign(std::string(name), new_id);
  return {};
}

std::optional<git::ObjectId> ShadowRepo::last_moved_to(std::string_view name) const {
  // The map's transparent comparator lets the view be looked up without building a string.
  const auto it = moved_to_.find(name);
  if (it == moved_to_.end()) return std::nullopt;
  return it->second;
}

// Folds every failure into "no parent", unlike get_commit_tree_id(), which keeps the causes apart.
// For a merge with parents A and B the answer is A.
std::optional<git::ObjectId> ShadowRepo::first_parent(const git::ObjectId& commit) {
  auto found = objects_.find(commit);
  if (!found || !found->has_value()) return std::nullopt;
  auto parsed = git::parse_commit((*found)->bytes);
  if (!parsed || parsed->parents.empty()) return std::nullopt;
  return parsed->parents.front();
}

Result<git::ObjectId> ShadowRepo::get_commit_tree_id(const git::ObjectId& commit) {
  auto found = objects_.find(commit);
  if (!found) {
    return Err(base::ObjectError{.kind = base::ObjectError::Kind::kFind,
                                 .source = base::share_cause(found.error())});
  }
  if (!found->has_value()) {
    return Err(base::ObjectError{.kind = base::ObjectError::Kind::kNotFound, .oid = commit.hex()});
  }
  auto parsed = git::parse_commit((*found)->bytes);
  if (!parsed) {
    return Err(
        base::ObjectError{.kind = base::ObjectError::Kind::kParseCommit, .source = parsed.error()});
  }
  return parsed->tree;
}

bool ShadowRepo::exists(const git::ObjectId& id) {
  {
    // The inner scope gives the borrow back before the repository's own objects are asked.
    ExternalBorrow external(*this);
    if (external->source_count() > 0 && external->contains(id)) return true;
  }
  return objects_.contains(id);
}

std::vector<bool> ShadowRepo::exists_each(std::span<const git::ObjectId> ids) {
  std::vector<bool> found(ids.size(), false);
  {
    ExternalBorrow external(*this);
    // The answer replaces the whole vector and must hold one entry per id in the same order, since
    // the loop below pairs them by index. With {true, false, true} only ids[1] is looked up again;
    // without sources every id is.
    if (external->source_count() > 0) found = external->contains_each(ids);
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!found[i]) found[i] = objects_.contains(ids[i]);
  }
  return found;
}

// The temporary borrow lives until the end of the full expression, so it covers the whole call.
Result<void> ShadowRepo::look_again() { return look_again(*ExternalBorrow(*this)); }

Result<void> ShadowRepo::look_again(ExternalBlobReader& outside) {
  std::vector<std::string> pack_dirs{objects_.objects_dir() + "/pack"};
  for (size_t i = 0; i < outside.source_count(); ++i) {
    pack_dirs.push_back(outside.source_packs(i).pack_dir());
  }
  // Both vectors run parallel to `pack_dirs`, whose entry 0 is the shadow repository's own
  // directory.
  std::vector<DirStamp> stamps(pack_dirs.size());
  std::vector<bool> stamped(pack_dirs.size());
  for (int turn = 0;; ++turn) {
    // Settled before the status is taken, so that what the settling puts back is no change.
    for (size_t i = 0; i < pack_dirs.size(); ++i) {
      settle_pack_asides(pack_dirs[i]);
      // Taken anew each turn and before the listings, so that a change made during a listing shows
      // up in the comparison after it.
      stamped[i] = static_cast<bool>(stamps[i].take(pack_dirs[i]));
    }
    VORLAN_TRY(objects_.refresh_packs());
    outside.refresh_all();
    // A removal renames a whole copy aside and back within moments: a listing between the two
    // misses it, and the directory's status tells. One whose status cannot be taken is listed
    // once.
    bool changed = false;
    for (size_t i = 0; i < pack_dirs.size() && !changed; ++i) {
      if (!stamped[i]) continue;
      const auto now = stamps[i].changed(pack_dirs[i]);
      // A status that cannot be compared counts as unchanged and asks for no further turn.
      changed = now && *now;
    }
    // Turns run from 0 to 2, so there are at most three listings: if turns 0 and 1 both saw a
    // change, the third result is accepted even when a directory changed again. One changed
    // directory makes the next turn list all of them.
    if (!changed || turn == 2) return {};
  }
}

Result<git::ObjectId> ShadowRepo::write_deduped(git::ObjectKind kind, std::string_view bytes) {
  return objects_.write_deduped(kind, bytes);
}

}  // namespace vorlan::storage
