#include "src/storage/storage_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "src/base/io.h"
#include "src/base/io_error.h"
#include "src/base/posix_io.h"
#include "src/base/unique_fd.h"
#include "src/git/repository.h"
#include "src/storage/damaged_refs.h"
#include "src/storage/pack_reader.h"
#include "src/storage/storage_layout.h"
#include "src/storage/submodules.h"

namespace vorlan::storage {
namespace {

// How often a miss may re-read an outside pack directory.
constexpr uint64_t kRepositoryRescanSecs = 5;
constexpr uint64_t kBlobStoreRescanSecs = 30;

// What the open learns about the codebase root.
struct Discovery {
  std::string work_tree;
  std::optional<std::string> objects_dir;
  std::optional<std::string> index_path;
};

Result<Discovery> discover(const std::string& root) {
  auto repo = git::open_repository(root);
  if (!repo) {
    if (repo.error().kind == git::OpenRepositoryError::Kind::kNotARepository) {
      return Discovery{.work_tree = root};
    }
    return Err(base::RepositoryError{.kind = base::RepositoryError::Kind::kDiscover,
                                     .source = repo.error().cause});
  }
  return Discovery{.work_tree = repo->work_tree.value_or(root),
                   .objects_dir = repo->objects_dir(),
                   .index_path = repo->index_path()};
}

Result<std::string> canonicalize(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return Err(base::IoError::last());
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Replaces whatever is at `path` by a new HEAD file. What was there is unlinked first, so that a
// symbolic link planted in its place is removed rather than followed and its target overwritten.
Result<void> write_head(const std::string& path) {
  ::unlink(path.c_str());
  base::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return Err(base::IoError::last());
  VORLAN_TRY(base::write_all(fd.get(), kShadowHeadText));
  if (const int error = fd.close(); error != 0) return Err(base::IoError::from_errno(error));
  return {};
}

Result<void> make_dirs(const std::string& path) {
  if (auto r = io::create_dir_all(path); !r) return Err(r.error());
  return {};
}

// Sets aside, with one line each on standard error, the snapshot references a power loss
// damaged, so that the first snapshot starts a new history rather than failing or building on an
// object that is nowhere. Only each reference's own commit is looked up, and the head's commits
// down to the mark, to tell that the mark is on its history: packs deleted while the program was
// stopped, or cut short by a power loss, are found by the known-packs record
// (known_packs.h), and the first pass then judges the whole history. A reference that cannot be
// judged (its pack cannot be read, say) may hold a history that comes back once the files can be
// read again: it is left as it is, with a line on standard error, and the open fails
// (RepositoryError::Open), so that no snapshot builds on it or beside it.
Result<void> set_aside_damaged_snapshot_refs(ShadowRepo& shadow, const SnapshotterConfig& config) {
  const std::optional<UncheckedRef> unchecked =
      set_aside_and_report(shadow, config.codebase_uuid, config.ref_prefix, HistoryCheck::kHead);
  if (!unchecked) return {};
  return Err(base::RepositoryError{
      .kind = base::RepositoryError::Kind::kOpen,
      .source = base::make_cause(
          fmt::format("reference {} cannot be checked: {}", unchecked->name, unchecked->why))});
}

}  // namespace

Result<OpenedStorage> open_storage(const std::string& root, const SnapshotterConfig& config) {
  VORLAN_TRY(config.check());
  Discovery found = VORLAN_TRY(discover(root));
  std::vector<SubmoduleInfo> submodules = discover_submodules(found.work_tree);
  std::string canonical = VORLAN_TRY(canonicalize(found.work_tree));
  SharedRoot shared = VORLAN_TRY(choose_shared_root(config.base_dir, canonical));
  VORLAN_TRY(make_dirs(shared.objects_dir() + "/pack"));
  VORLAN_TRY(make_dirs(shared.objects_dir() + "/info"));

  std::string shadow_dir = shadow_repo_dir(config.base_dir, config.codebase_uuid);
  VORLAN_TRY(make_dirs(shadow_dir + "/objects"));
  VORLAN_TRY(make_dirs(shadow_dir + "/refs"));
  VORLAN_TRY(write_head(shadow_dir + "/HEAD"));
  if (auto ok = git::check_git_dir(shadow_dir); !ok) {
    return Err(
        base::RepositoryError{.kind = base::RepositoryError::Kind::kOpen, .source = ok.error()});
  }
  ::unlink((shadow_dir + "/HEAD").c_str());
  clean_shadow_repo(shadow_dir);
  remove_dead_temporaries(shared.objects_dir() + "/pack");

  // Outside object directories, in lookup order: the user's repository, its submodules (those
  // whose object directory is there), then the blob store.
  ExternalBlobReader external;
  if (found.objects_dir) external.add_source(*found.objects_dir, kRepositoryRescanSecs);
  for (const SubmoduleInfo& sub : submodules) {
    struct stat st;
    if (::stat(sub.objects_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      external.add_source(sub.objects_dir, kRepositoryRescanSecs);
    }
  }
  external.add_source(shared.objects_dir(), kBlobStoreRescanSecs);
  // The blob store is the program's own: a pack in it found damaged inside goes at once.
  if (PackReader* blobs = external.packs_of(shared.objects_dir())) blobs->set_removes_damaged(true);

  ShadowRepo shadow(std::move(shadow_dir), std::move(found.work_tree), std::move(found.index_path),
                    std::move(external), std::move(submodules));
  VORLAN_TRY(set_aside_damaged_snapshot_refs(shadow, config));
  return OpenedStorage{.shadow = std::move(shadow), .shared_root = std::move(shared)};
}

}  // namespace vorlan::storage
