#include "src/git/repository.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "src/base/io_error.h"
#include "src/base/posix_io.h"
#include "src/base/unique_fd.h"
#include "src/git/object_id.h"
#include "src/git/repository_config.h"

namespace vorlan::git {
namespace {

using Kind = OpenRepositoryError::Kind;

std::unexpected<OpenRepositoryError> refuse(Kind kind, base::CausePtr cause) {
  return std::unexpected(OpenRepositoryError{.kind = kind, .cause = std::move(cause)});
}

base::CausePtr text(std::string what, base::CausePtr source = nullptr) {
  return base::make_cause(std::move(what), std::move(source), "RepositoryOpenError");
}

base::CausePtr os(std::string what, int code) {
  return text(std::move(what), base::share_cause(base::IoError::from_errno(code)));
}

// A small file's bytes (HEAD, ".git", "commondir"), or the errno of the failure. Reading stops
// once more than 64 KiB are in: no such file is that large, and what was read cannot parse.
Result<std::string, int> read_small(const std::string& path) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  std::string out;
  if (auto read = base::read_to_end(fd.get(), out, 1 << 16); !read) {
    return std::unexpected(read.error().os_code());
  }
  return out;
}

std::string trim_line_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// `rel` taken relative to `base`, unless it is absolute.
std::string resolve(const std::string& base, const std::string& rel) {
  if (!rel.empty() && rel.front() == '/') return rel;
  return base + "/" + rel;
}

// The directory above `path` as text ("repo" for "repo/.git" and "repo/.git/"); nothing at "/".
std::optional<std::string> parent_of(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string(".");
  if (slash == 0) return path.size() > 1 ? std::optional<std::string>("/") : std::nullopt;
  return path.substr(0, slash);
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool head_is_valid(const std::string& git_dir) {
  std::string head = git_dir + "/HEAD";
  struct stat st;
  if (::lstat(head.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = ::readlink(head.c_str(), target, sizeof target);
    return n > 0 && std::string_view(target, static_cast<size_t>(n)).starts_with("refs/");
  }
  auto bytes = read_small(head);
  if (!bytes) return false;
  std::string content = trim_line_end(*bytes);
  if (content.starts_with("ref:")) {
    std::string_view target = std::string_view(content).substr(4);
    while (!target.empty() && (target.front() == ' ' || target.front() == '\t')) {
      target.remove_prefix(1);
    }
    return target.starts_with("refs/");
  }
  return content.size() >= ObjectId::kHexSize &&
         ObjectId::from_hex(std::string_view(content).substr(0, ObjectId::kHexSize));
}

// The common directory named by <git_dir>/commondir, if that file exists.
Result<std::optional<std::string>, base::CausePtr> common_dir_of(const std::string& git_dir) {
  auto bytes = read_small(git_dir + "/commondir");
  if (!bytes) {
    if (bytes.error() == ENOENT) return std::optional<std::string>();
    return std::unexpected(os(fmt::format("cannot read {}/commondir", git_dir), bytes.error()));
  }
  std::string rel = trim_line_end(*bytes);
  if (rel.empty()) return std::unexpected(text(fmt::format("{}/commondir is empty", git_dir)));
  return std::optional<std::string>(resolve(git_dir, rel));
}

std::optional<uid_t> owner_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

}  // namespace

std::string RepositoryLocation::objects_dir() const {
  return common_dir.value_or(git_dir) + "/objects";
}

std::string RepositoryLocation::index_path() const { return git_dir + "/index"; }

namespace {

// Why a directory is not a Git directory: kNotARepository when it lacks what Git requires of one
// (Git, too, then says "not a git repository"), kBroken when its "commondir" cannot be read.
Result<void, OpenRepositoryError> check_git_dir_kind(const std::string& git_dir) {
  auto common = common_dir_of(git_dir);
  if (!common) return refuse(Kind::kBroken, common.error());
  const std::string& shared = common->value_or(git_dir);
  if (!head_is_valid(git_dir)) {
    return refuse(Kind::kNotARepository, text(fmt::format("{} has no valid HEAD", git_dir)));
  }
  for (const char* sub : {"objects", "refs"}) {
    if (!is_dir(shared + "/" + sub)) {
      return refuse(Kind::kNotARepository,
                    text(fmt::format("{} has no \"{}\" directory", shared, sub)));
    }
  }
  return {};
}

}  // namespace

Result<void, base::CausePtr> check_git_dir(const std::string& git_dir) {
  if (auto ok = check_git_dir_kind(git_dir); !ok) return std::unexpected(ok.error().cause);
  return {};
}

Result<RepositoryLocation, OpenRepositoryError> open_repository(const std::string& root) {
  return open_repository(root, ::geteuid());
}

Result<RepositoryLocation, OpenRepositoryError> open_repository(const std::string& root,
                                                                uid_t owner) {
  struct stat root_st;
  if (::stat(root.c_str(), &root_st) != 0) {
    int e = errno;
    Kind kind = e == ENOENT || e == ENOTDIR ? Kind::kNotARepository : Kind::kBroken;
    return refuse(kind, os(fmt::format("cannot read {}", root), e));
  }
  if (!S_ISDIR(root_st.st_mode)) {
    return refuse(Kind::kNotARepository, text(fmt::format("{} is not a directory", root)));
  }

  RepositoryLocation loc;
  std::optional<std::string> git_file;
  std::string dot_git = root + "/.git";
  struct stat st;
  if (::stat(dot_git.c_str(), &st) == 0) {
    loc.work_tree = root;
    if (S_ISDIR(st.st_mode)) {
      loc.git_dir = dot_git;
    } else if (S_ISREG(st.st_mode)) {
      auto bytes = read_small(dot_git);
      if (!bytes)
        return refuse(Kind::kBroken, os(fmt::format("cannot read {}", dot_git), bytes.error()));
      std::string content = trim_line_end(*bytes);
      if (!content.starts_with("gitdir: ") || content.size() == 8) {
        return refuse(Kind::kNotARepository,
                      text(fmt::format("invalid gitfile format: {}", dot_git)));
      }
      loc.git_dir = resolve(root, content.substr(8));
      git_file = dot_git;
    } else {
      // A socket or a device named ".git": Git looks no further and sees no repository.
      return refuse(Kind::kNotARepository,
                    text(fmt::format("{} is neither a file nor a directory", dot_git)));
    }
    // What Git refuses as a repository (a stray empty ".git", an interrupted `git init`, a
    // ".git" file naming nothing usable) is no repository here either.
    if (auto ok = check_git_dir_kind(loc.git_dir); !ok) {
      return refuse(ok.error().kind, text(fmt::format("not a valid Git directory: {}", loc.git_dir),
                                          ok.error().cause));
    }
  } else if (errno == ENOENT || errno == ENOTDIR) {
    if (!check_git_dir(root)) {
      return refuse(Kind::kNotARepository, text(fmt::format("not a git repository: {}", root)));
    }
    loc.git_dir = root;
  } else {
    return refuse(Kind::kBroken, os(fmt::format("cannot read {}", dot_git), errno));
  }

  auto common = common_dir_of(loc.git_dir);
  if (!common) return refuse(Kind::kBroken, common.error());
  loc.common_dir = *common;

  // Git stops at a configuration it cannot read: a repository is there, but it cannot be used.
  auto config = read_repository_config(loc.git_dir, loc.common_dir);
  if (!config) return refuse(Kind::kBroken, config.error());

  // A Git directory opened itself has a work tree unless its configuration says it is bare:
  // "core.worktree" when set (relative to the Git directory), else the directory above it, so
  // that "repo/.git" works on "repo".
  if (!loc.work_tree && !config->bare) {
    loc.work_tree = config->worktree ? std::optional(resolve(loc.git_dir, *config->worktree))
                                     : parent_of(loc.git_dir);
  }

  if (owner == kAnyOwner) return loc;
  // Git's ownership rule: the work tree, the ".git" file and the Git directory must all be ours.
  std::optional<std::string> checked[] = {loc.work_tree, git_file, loc.git_dir};
  for (const auto& path : checked) {
    if (!path) continue;
    auto uid = owner_of(*path);
    if (!uid) return refuse(Kind::kBroken, os(fmt::format("cannot read {}", *path), errno));
    if (*uid != owner) {
      return refuse(Kind::kForeignOwner,
                    text(fmt::format("detected dubious ownership in repository at '{}'", *path)));
    }
  }
  return loc;
}

}  // namespace vorlan::git
