// ShadowRepo is the storage handle of one codebase: its bare shadow Git repository
// (<base_dir>/codebases/<uuid>) with the snapshot references and the object access, and what
// the snapshot engine needs to know about the working tree beside it. Objects the engine writes
// stay in memory until flush_to_pack() writes them as one pack; the engine flushes before it
// moves a reference, so no reference ever points at an object held only in memory.
//
// Only the storage open creates one. Ownership: the codebase's engine thread; not thread-safe.
// Other processes may read the packs and references; reference moves are safe against them
// through "<ref>.lock" files.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.h"
#include "src/git/object_id.h"
#include "src/git/refs.h"
#include "src/storage/external_blob_reader.h"
#include "src/storage/shadow_objects.h"
#include "src/storage/submodules.h"

namespace vorlan::storage {

class ShadowRepo {
 public:
  // The reference-log message of every reference move.
  static constexpr std::string_view kRefLogMessage = "jor-snapshot: update ref";

  // `external` reads the object directories outside the shadow repository (the user's
  // repository, its submodules, the blob store).
  ShadowRepo(std::string shadow_dir, std::string work_tree, std::optional<std::string> index_path,
             ExternalBlobReader external = ExternalBlobReader(),
             std::vector<SubmoduleInfo> submodules = {});

  const std::string& shadow_dir() const { return shadow_dir_; }
  // The working tree: the user's repository's work tree, or the codebase root itself.
  const std::string& work_tree() const { return work_tree_; }
  // The user's Git index file; absent when the root is not a Git repository.
  const std::optional<std::string>& index_path() const { return index_path_; }
  // The working tree's submodules found at open.
  const std::vector<SubmoduleInfo>& submodules() const { return submodules_; }
  // The submodules found again after the working tree's ".gitmodules" changed.
  void set_submodules(std::vector<SubmoduleInfo> submodules) {
    submodules_ = std::move(submodules);
  }

  // The object id the full reference `name` holds; nothing when it does not exist. Every
  // failure is RefError::Read, a symbolic reference among them ("it is a symbolic reference to
  // <target>").
  Result<std::optional<git::ObjectId>> get_ref_target(std::string_view name);

  // Points `name` at `new_id` when it holds `expected` (nothing: when it does not exist).
  // RefError::InvalidName, RefError::ConcurrentUpdate (the expectation did not hold) or
  // RefError::Update; a failed move leaves the reference as it was.
  Result<void> update_ref_cas(std::string_view name, const std::optional<git::ObjectId>& expected,
                              const git::ObjectId& new_id);

  // Points `name` at `new_id` whatever it holds now (created when missing; a symbolic reference
  // is replaced, not followed), logged as every move is. RefError::InvalidName or
  // RefError::Update ("failed to update reference {}"), a held lock included.
  Result<void> set_ref(std::string_view name, const git::ObjectId& new_id);

  // The id this object last moved the full reference `name` to, by either call above; nothing
  // when it has not moved it. Another program may have moved the reference since.
  std::optional<git::ObjectId> last_moved_to(std::string_view name) const;

  // The first parent of a commit; nothing for a root commit, a missing or unreadable object.
  std::optional<git::ObjectId> first_parent(const git::ObjectId& commit);

  // The tree of a commit: ObjectError::NotFound, ::Find or ::ParseCommit on failure.
  Result<git::ObjectId> get_commit_tree_id(const git::ObjectId& commit);

  // Whether the object exists anywhere the engine can read it: the outside object directories
  // first, then the shadow repository's own objects. Never fails.
  bool exists(const git::ObjectId& id);
  // exists() for each of `ids`, in order; for many ids much cheaper than one call each (see
  // ExternalBlobReader::contains_each).
  std::vector<bool> exists_each(std::span<const git::ObjectId> ids);

  // Looks at every object directory afresh: the shadow repository's pack directory and each
  // outside one are listed again now, whatever their cool-down (loose objects are looked up on
  // every call anyway). Whoever judges an object absent calls it after the miss and looks once
  // more first, as git reads its list of packs again when a lookup misses: another program on
  // the same codebase may have added the pack that holds it since the last listing. A hit never
  // needs it. A pack file that a damaged pack's removal took aside is settled first
  // (settle_pack_asides, damaged_pack_removal.h): when it is a whole copy that another writer had
  // just put at the pack's name, it goes back there, and a remover killed before putting it back
  // hides it no longer. A directory that changed while it was listed (a removal taking such a
  // copy aside meanwhile) is looked at once more, twice at most. Errors: the shadow pack
  // directory's status cannot be taken (Io).
  Result<void> look_again();
  // look_again() for a caller that has the outside reader borrowed already, as `outside`.
  Result<void> look_again(ExternalBlobReader& outside);

  // Stores an object once; see ShadowObjects::write_deduped.
  Result<git::ObjectId> write_deduped(git::ObjectKind kind, std::string_view bytes);

  // Writes the objects stored since the last flush into one new pack of the shadow repository
  // and returns its path; nothing when none are pending. See ShadowObjects::flush_to_pack.
  Result<std::optional<std::string>> flush_to_pack() { return objects_.flush_to_pack(); }

  // The object access (overlay first, then the repository's own objects).
  ShadowObjects& objects() { return objects_; }

  // The reader of the outside object directories, borrowed for the length of one operation: a
  // second borrow while one is active is a programming error (std::logic_error).
  class ExternalBorrow {
   public:
    explicit ExternalBorrow(ShadowRepo& repo);
    ExternalBorrow(const ExternalBorrow&) = delete;
    ExternalBorrow& operator=(const ExternalBorrow&) = delete;
    ~ExternalBorrow() { repo_.external_borrowed_ = false; }
    ExternalBlobReader& operator*() const { return *repo_.external_; }
    ExternalBlobReader* operator->() const { return repo_.external_.get(); }

   private:
    ShadowRepo& repo_;
  };
  ExternalBorrow borrow_external() { return ExternalBorrow(*this); }

 private:
  std::string shadow_dir_;
  std::string work_tree_;
  std::optional<std::string> index_path_;
  std::vector<SubmoduleInfo> submodules_;
  git::RefStore refs_;
  std::map<std::string, git::ObjectId, std::less<>> moved_to_;  // see last_moved_to()
  ShadowObjects objects_;
  std::unique_ptr<ExternalBlobReader> external_;
  bool external_borrowed_ = false;
};

}  // namespace vorlan::storage
