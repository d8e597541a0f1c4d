// What a repository's own configuration says when the repository is opened, read as git reads it
// then: "<common dir>/config" (the Git directory's, without a common directory), every file an
// "include.path" names, in place (relative to the including file's directory, "~/" in $HOME, at
// most 10 deep; a file that is not there is skipped), then "<git dir>/config.worktree" the same
// way when a format-1 repository turns "extensions.worktreeConfig" on. Git refuses to open a
// repository whose configuration it cannot read: a syntax error in any of these files, one that
// exists but cannot be read, an "include.path" without a value, includes nested too deep. So
// does read_repository_config. "includeIf" sections are not followed: their conditions are not
// evaluated.
//
// Free functions; safe to call from any thread.
#pragma once

#include <optional>
#include <string>

#include "src/base/cause.h"
#include "src/base/result.h"

namespace vorlan::git {

// The settings of the configuration that the opening of a repository uses; the last occurrence
// of each counts, as in git.
struct RepositoryConfig {
  bool bare = false;  // "core.bare"; missing reads as false, as the Git library reads it
  std::optional<std::string> worktree;  // "core.worktree"
};

// The configuration of the repository whose Git directory is `git_dir` (and common directory
// `common_dir`, for a linked worktree). The error tells which file git would stop at, and why.
Result<RepositoryConfig, base::CausePtr> read_repository_config(
    const std::string& git_dir, const std::optional<std::string>& common_dir);

}  // namespace vorlan::git
