#include "src/storage/storage_layout.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "src/base/io_error.h"
#include "src/storage/storage_keys.h"

namespace vorlan::storage {
namespace {

std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void remove_file(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
}

void remove_tree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // removes a symbolic link itself, never its target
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
  if (name == ".codex" || name == ".claude" || name == ".agents") {
    return SharedRoot(std::move(store), std::move(store_dir));
  }
  struct stat st;
  if (::stat(store_dir.c_str(), &st) == 0)
    return SharedRoot(std::move(store), std::move(store_dir));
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
}

}  // namespace vorlan::storage
