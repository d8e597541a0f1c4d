#include "src/storage/git_dir_capture.h"

#include <dirent.h>

#include <stdexcept>

#include "src/base/utf8.h"

namespace vorlan::storage {
namespace {

// Taken in this order, before the walked directories.
constexpr std::string_view kSingleFiles[] = {
    "HEAD",         "shallow",   "logs/HEAD",        "MERGE_HEAD",  "MERGE_MODE",
    "MERGE_MSG",    "ORIG_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD", "packed-refs",
    "info/exclude", "config",    "config.worktree",
};

std::string join(std::string_view dir, std::string_view name) {
  std::string path(dir);
  path.push_back('/');
  path += name;
  return path;
}

// A file whose times lie before 1970 gets no stat data at all, so that it never looks unchanged.
StatData stat_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0 || st.st_ctim.tv_sec < 0) return StatData{};
  return StatData::from_stat(st);
}

bool is_utf8(std::string_view s) { return base::utf8_lossy(s) == s; }

// Appends the entry of `git_dir`/`name` when it is still a regular file and has a snapshot path.
void add_regular_file(std::vector<GitDirEntry>& out, const std::string& git_dir,
                      std::string_view name) {
  struct stat st;
  if (lstat(join(git_dir, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto path = snapshot_rel(name);
  if (!path) return;
  out.push_back(GitDirEntry{.path = std::move(*path), .metadata = st, .stat = stat_of(st)});
}

class DirCloser {
 public:
  explicit DirCloser(DIR* d) : d_(d) {}
  ~DirCloser() { closedir(d_); }
  DirCloser(const DirCloser&) = delete;
  DirCloser& operator=(const DirCloser&) = delete;

 private:
  DIR* d_;
};

void walk(std::vector<GitDirEntry>& out, const std::string& git_dir, std::string_view sub,
          SubpathFilter exclude) {
  const std::string top = join(git_dir, sub);
  struct stat st;
  if (lstat(top.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::vector<std::string> stack = {""};  // paths relative to `top`
  while (!stack.empty()) {
    const std::string dir_rel = std::move(stack.back());
    stack.pop_back();
    DIR* dir = opendir(dir_rel.empty() ? top.c_str() : join(top, dir_rel).c_str());
    if (!dir) continue;
    DirCloser closer(dir);
    // readdir() gives nullptr at the end and on an error; either ends this directory.
    while (const dirent* ent = readdir(dir)) {
      const std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      const std::string rel = dir_rel.empty() ? std::string(name) : join(dir_rel, name);
      unsigned char type = ent->d_type;
      if (type == DT_UNKNOWN) {
        if (lstat(join(top, rel).c_str(), &st) != 0) continue;
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISREG(st.st_mode) ? DT_REG
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_FIFO;  // any other kind is skipped alike
      }
      if (type == DT_LNK || !is_utf8(rel)) continue;
      if (type == DT_DIR) {
        stack.push_back(rel);
      } else if (type == DT_REG && !(exclude && exclude(rel))) {
        add_regular_file(out, git_dir, join(sub, rel));
      }
    }
  }
}

}  // namespace

std::optional<RelPathBuf> snapshot_rel(std::string_view p) {
  auto path = RelPathBuf::try_from_bstr(join(".git", p));
  if (!path) return std::nullopt;
  return std::move(*path);
}

bool is_quokka_subpath(std::string_view rel) {
  return rel == "quokka" || rel.starts_with("quokka/");
}

void walk_dir_with_exclusion(std::vector<GitDirEntry>& out, const std::string& git_dir,
                             std::string_view sub, SubpathFilter exclude) {
  walk(out, git_dir, sub, exclude);
}

void walk_inflight_dir(std::vector<GitDirEntry>& out, const std::string& git_dir,
                       std::string_view sub) {
  walk(out, git_dir, sub, nullptr);
}

std::vector<GitDirEntry> enumerate_git_dir(const std::string& root) {
  std::vector<GitDirEntry> out;
  const std::string git_dir = join(root, ".git");
  struct stat st;
  if (lstat(git_dir.c_str(), &st) != 0) return out;
  if (S_ISREG(st.st_mode)) {
    // A linked worktree or submodule checkout: the file alone, not what it points to.
    auto path = RelPathBuf::try_from_bstr(".git");
    if (!path) throw std::logic_error("hard-coded .git path must be valid");
    out.push_back(GitDirEntry{.path = std::move(*path), .metadata = st, .stat = stat_of(st)});
    return out;
  }
  if (!S_ISDIR(st.st_mode)) return out;
  // References kept in the reftable format are not captured at all.
  if (stat(join(git_dir, "reftable").c_str(), &st) == 0) return out;
  for (std::string_view name : kSingleFiles) add_regular_file(out, git_dir, name);
  walk_dir_with_exclusion(out, git_dir, "refs", is_quokka_subpath);
  walk_dir_with_exclusion(out, git_dir, "logs/refs", is_quokka_subpath);
  walk_inflight_dir(out, git_dir, "rebase-merge");
  walk_inflight_dir(out, git_dir, "rebase-apply");
  walk_inflight_dir(out, git_dir, "sequencer");
  return out;
}

}  // namespace vorlan::storage
