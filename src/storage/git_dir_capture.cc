#include "src/storage/git_dir_capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "src/base/join_path.h"
#include "src/base/unique_fd.h"
#include "src/base/utf8.h"
#include "src/storage/open_beneath.h"

namespace vorlan::storage {
namespace {

// Taken in this order, before the walked directories.
constexpr std::string_view kSingleFiles[] = {
    "HEAD",         "shallow",   "logs/HEAD",        "MERGE_HEAD",  "MERGE_MODE",
    "MERGE_MSG",    "ORIG_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD", "packed-refs",
    "info/exclude", "config",    "config.worktree",
};

// A file whose times lie before 1970 gets no stat data at all, so that it never looks unchanged.
StatData stat_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0 || st.st_ctim.tv_sec < 0) return StatData{};
  return StatData::from_stat(st);
}

bool is_utf8(std::string_view s) { return base::utf8_lossy(s) == s; }

class DirCloser {
 public:
  explicit DirCloser(DIR* d) : d_(d) {}
  ~DirCloser() { closedir(d_); }
  DirCloser(const DirCloser&) = delete;
  DirCloser& operator=(const DirCloser&) = delete;

 private:
  DIR* d_;
};

// Appends the entry for `name` in the directory `dir` when it is a regular file (not followed if
// a link) and `snapshot` makes a snapshot path of it.
void add_regular_file(std::vector<GitDirEntry>& out, int dir, const char* name,
                      std::string_view snapshot) {
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  auto path = snapshot_rel(snapshot);
  if (!path) return;
  out.push_back(GitDirEntry{.path = std::move(*path), .metadata = st, .stat = stat_of(st)});
}

// One of the single files, such as "logs/HEAD". Its directory is reached without following any
// link, so that nothing outside the Git directory is taken for a part of it.
void add_single_file(std::vector<GitDirEntry>& out, int git_dir, std::string_view name) {
  const size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) {
    add_regular_file(out, git_dir, std::string(name).c_str(), name);
    return;
  }
  base::UniqueFd dir(open_beneath(git_dir, name.substr(0, slash), O_PATH | O_DIRECTORY));
  if (dir.get() < 0) return;
  add_regular_file(out, dir.get(), std::string(name.substr(slash + 1)).c_str(), name);
}

// Directories are opened beneath the Git directory with no link in any component: one that is
// swapped for a link while the walk runs is skipped rather than followed out of the tree.
void walk(std::vector<GitDirEntry>& out, int git_dir, std::string_view sub, SubpathFilter exclude) {
  base::UniqueFd top(open_beneath(git_dir, sub, O_PATH | O_DIRECTORY));
  if (top.get() < 0) return;
  std::vector<std::string> stack = {"."};  // paths relative to `top`
  while (!stack.empty()) {
    const std::string dir_rel = std::move(stack.back());
    stack.pop_back();
    const int fd = open_beneath(top.get(), dir_rel, O_RDONLY | O_DIRECTORY);
    if (fd < 0) continue;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      continue;
    }
    DirCloser closer(dir);
    // readdir() gives nullptr at the end and on an error; either ends this directory.
    while (const dirent* ent = ::readdir(dir)) {
      const std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      const std::string rel = dir_rel == "." ? std::string(name) : base::join_path(dir_rel, name);
      unsigned char type = ent->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISREG(st.st_mode) ? DT_REG
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_FIFO;  // any other kind is skipped alike
      }
      if (type == DT_LNK || !is_utf8(rel)) continue;
      if (type == DT_DIR) {
        stack.push_back(rel);
      } else if (type == DT_REG && !(exclude && exclude(rel))) {
        add_regular_file(out, ::dirfd(dir), ent->d_name, base::join_path(sub, rel));
      }
    }
  }
}

}  // namespace

std::optional<RelPathBuf> snapshot_rel(std::string_view p) {
  auto path = RelPathBuf::try_from_bstr(base::join_path(".git", p));
  if (!path) return std::nullopt;
  return std::move(*path);
}

bool is_quokka_subpath(std::string_view rel) {
  return rel == "quokka" || rel.starts_with("quokka/");
}

void walk_dir_with_exclusion(std::vector<GitDirEntry>& out, const std::string& git_dir,
                             std::string_view sub, SubpathFilter exclude) {
  base::UniqueFd dir(::open(git_dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() >= 0) walk(out, dir.get(), sub, exclude);
}

void walk_inflight_dir(std::vector<GitDirEntry>& out, const std::string& git_dir,
                       std::string_view sub) {
  walk_dir_with_exclusion(out, git_dir, sub, nullptr);
}

std::vector<GitDirEntry> enumerate_git_dir(const std::string& root) {
  std::vector<GitDirEntry> out;
  const std::string git_dir = base::join_path(root, ".git");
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
  base::UniqueFd dir(::open(git_dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return out;
  // References kept in the reftable format are not captured at all; a link counts when its
  // target exists.
  if (::fstatat(dir.get(), "reftable", &st, 0) == 0) return out;
  for (std::string_view name : kSingleFiles) add_single_file(out, dir.get(), name);
  walk(out, dir.get(), "refs", is_quokka_subpath);
  walk(out, dir.get(), "logs/refs", is_quokka_subpath);
  walk(out, dir.get(), "rebase-merge", nullptr);
  walk(out, dir.get(), "rebase-apply", nullptr);
  walk(out, dir.get(), "sequencer", nullptr);
  return out;
}

}  // namespace vorlan::storage
