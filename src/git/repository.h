// Finding the Git repository at a directory, as Git does for a repository opened at exactly that
// path (no search in parent directories): a work tree holding a ".git" directory, a work tree
// whose ".git" file names its Git directory (a linked worktree or a submodule), or a bare Git
// directory. A linked worktree's Git directory names the shared common directory in its
// "commondir" file; objects and references live there. Like Git, a repository whose work tree,
// ".git" file or Git directory belongs to another user is refused, and so is one whose
// configuration Git cannot read.
//
// Free functions; safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "src/base/cause.h"
#include "src/base/result.h"

namespace vorlan::git {

struct RepositoryLocation {
  std::string git_dir;
  std::optional<std::string> common_dir;  // linked worktrees only
  std::optional<std::string> work_tree;   // absent for a bare repository

  // "objects" under the common directory when there is one, else under the Git directory.
  std::string objects_dir() const;
  // "index" under the Git directory.
  std::string index_path() const;
};

struct OpenRepositoryError {
  enum class Kind : uint8_t {
    // Nothing at the path is a repository Git would take: also a ".git" that is empty, lacks a
    // valid HEAD, "objects" or "refs", or is a file that names no such Git directory.
    kNotARepository,
    // A repository is there, but reading it failed (I/O, an unreadable "commondir", a
    // configuration git cannot read: see read_repository_config).
    kBroken,
    kForeignOwner,  // refused: owned by someone else
  };
  Kind kind;
  base::CausePtr cause;
};

// An owner for open_repository that accepts a repository whoever owns it: for repositories whose
// files are only read (a submodule's index and objects), never acted upon.
inline constexpr uid_t kAnyOwner = static_cast<uid_t>(-1);

// The repository at `root`. `owner` is the user that must own it (the effective user by default;
// the tests pass another), or kAnyOwner.
Result<RepositoryLocation, OpenRepositoryError> open_repository(const std::string& root);
Result<RepositoryLocation, OpenRepositoryError> open_repository(const std::string& root,
                                                                uid_t owner);

// Nothing when `git_dir` holds what Git requires of a Git directory: a valid HEAD, "objects" and
// "refs" directories (under the common directory of a linked worktree). Failing that, the cause.
Result<void, base::CausePtr> check_git_dir(const std::string& git_dir);

}  // namespace vorlan::git
