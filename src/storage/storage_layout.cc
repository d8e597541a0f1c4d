/*
 * Maps codebases and working trees to directories, and clears leftovers out of a shadow
 * repository. Choosing a root only looks at the disk, whereas the clean-up changes it and reports
 * nothing. The clean-up removes fixed names outright, but passes lock and temporary files to a
 * check for a live holder, because another program may be using the same directory. Directory
 * listings are finished before their entries are acted on.
 */
#include "src/storage/storage_layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "src/base/file_lock.h"
#include "src/base/io_error.h"
#include "src/storage/damaged_pack_removal.h"
#include "src/storage/storage_keys.h"

namespace vorlan::storage {
namespace {

// "/home/u/.claude/" gives ".claude", and "/" gives an empty name. The result points into the
// argument, which must outlive it.
std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Looks at the entry itself, not at a link's target, so a link is unlinked, while a directory
// under this name stays.
void remove_file(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
}

void remove_tree(const std::string& path) {
  struct stat st;
  // A regular file where a directory is expected is left alone, as is a missing entry.
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // removes a symbolic link itself, never its target
}

// Every "*.lock" file below `dir` that no live writer holds; links to directories are not
// entered.
void remove_lock_files(const std::string& dir) {
  std::error_code ec;
  // Paths are gathered first so that the walk never runs over entries being deleted. An error ends
  // the walk, but what was found up to then is still handled.
  std::vector<std::filesystem::path> found;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().ends_with(".lock") && !it->is_directory(ec)) {
      found.push_back(it->path());
    }
  }
  for (const auto& p : found) base::remove_unless_held(p.string());
}

}  // namespace

std::string shadow_repo_dir(const std::string& base_dir, const std::string& codebase_uuid) {
  return base_dir + "/codebases/" + codebase_uuid;
}

Result<SharedRoot> choose_shared_root(const std::string& base_dir,
                                      const std::string& canonical_work_tree) {
  std::string store = store_key(canonical_work_tree);
  std::string store_dir = base_dir + "/stores/" + store;
  std::string_view name = last_component(canonical_work_tree);
  // These names settle the choice without a look at the disk, so the store directory need not
  // exist yet.
  if (name == ".codex" || name == ".claude" || name == ".agents") {
    return SharedRoot(std::move(store), std::move(store_dir));
  }
  struct stat st;
  if (::stat(store_dir.c_str(), &st) == 0)
    return SharedRoot(std::move(store), std::move(store_dir));
  // Only a missing store directory leads on to "roots". After another failure the directory may
  // well exist, and falling through could give one tree two roots. Nothing may run between stat
  // and this line that changes errno.
  if (errno != ENOENT) return Err(base::IoError::last());
  std::string key = shared_root_key(canonical_work_tree);
  std::string dir = base_dir + "/roots/" + key;
  return SharedRoot(std::move(key), std::move(dir));
}

void clean_shadow_repo(const std::string& shadow_dir) {
  remove_file(shadow_dir + "/config");
  remove_file(shadow_dir + "/description");
  remove_tree(shadow_dir + "/hooks");
  remove_tree(shadow_dir + "/info");
  remove_tree(shadow_dir + "/objects/info");
  remove_file(shadow_dir + "/secondary-index.write-time");
  remove_tree(shadow_dir + "/upload");
  // Lock files a crashed writer left behind would fail every index write and reference move of
  // this codebase. Another program on the same codebase may be in the middle of one, though:
  // only the files no live process holds go.
  base::remove_unless_held(shadow_dir + "/secondary-index.lock");
  base::remove_unless_held(shadow_dir + "/packed-refs.lock");
  remove_lock_files(shadow_dir + "/refs");
  remove_dead_temporaries(shadow_dir + "/objects/pack");
  // The repository's own directory is listed without descending, so "objects/pack" needs the
  // separate call above.
  remove_dead_temporaries(shadow_dir);
}

void remove_dead_temporaries(const std::string& pack_dir) {
  std::error_code ec;
  std::vector<std::string> found, aside;
  // Temporaries are kept as full paths and set-aside packs as bare names, the forms their handlers
  // take. The ".tmp" test comes first, so a name is put in one list at most.
  for (auto it = std::filesystem::directory_iterator(pack_dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(".tmp")) {
      found.push_back(it->path().string());
    } else if (is_pack_aside(name)) {
      aside.push_back(std::move(name));
    }
  }
  // Runs only after the listing has ended, since settling a pack may rename files in this same
  // directory.
  for (const std::string& path : found) base::remove_unless_held(path);
  for (const std::string& name : aside) settle_pack_aside(pack_dir, name);
}

}  // namespace vorlan::storage
