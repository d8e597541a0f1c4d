// The capture of a user's `.git` state for a snapshot: which files of the working tree's Git
// directory go into the snapshot tree, under ".git/" (HEAD, the references and their logs, the
// state of a merge, cherry-pick, revert, rebase or sequencer in progress, the shallow boundary,
// info/exclude and the configuration). The capture only lists and lstat()s files; it reads no
// content and never writes to the Git directory. Every failure drops just the file or directory
// concerned: a Git directory that is missing, a symbolic link, unreadable or kept in the reftable
// format gives an empty list. References under refs/quokka (where snapshots are kept) and their
// logs are left out.
//
// Pure functions of the file system; any thread may call them. Git may change the directory
// while it is read: a file that vanishes or changes type in between is skipped.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/rel_path.h"
#include "src/base/stat_data.h"

namespace vorlan::storage {

struct GitDirEntry {
  RelPathBuf path;       // ".git/" and the file's path inside the Git directory, or ".git"
  struct stat metadata;  // lstat() of the file
  StatData stat;         // as a Git index stores it; all zero when a time lies before 1970
};

// The files of `root`/.git that a snapshot records: a `.git` that is a regular file (a linked
// worktree or a submodule checkout) gives the one entry ".git"; a Git directory gives the single
// state files that exist (HEAD, shallow, logs/HEAD, MERGE_HEAD, MERGE_MODE, MERGE_MSG, ORIG_HEAD,
// CHERRY_PICK_HEAD, REVERT_HEAD, packed-refs, info/exclude, config, config.worktree, in that
// order), then every regular file below refs, logs/refs, rebase-merge, rebase-apply and
// sequencer (in no defined order within a directory). Symbolic links are never followed nor
// listed, also on the way to a file: a `.git/logs` that is a link gives neither logs/HEAD nor
// anything below logs/refs. Names that are not valid UTF-8 are left out.
std::vector<GitDirEntry> enumerate_git_dir(const std::string& root);

// ".git/" followed by `p` (a path inside the Git directory with "/" separators), or nothing when
// that is not a valid relative path.
std::optional<RelPathBuf> snapshot_rel(std::string_view p);

// True for "quokka" and for every path below "quokka/": the snapshot namespace of a walked
// reference directory.
bool is_quokka_subpath(std::string_view rel);

// Appends an entry for every regular file below `git_dir`/`sub`, at any depth, except those whose
// path relative to that directory `exclude` accepts (it still descends into every directory).
// Nothing is reached through a link: not `git_dir` itself, nor any directory on the way.
using SubpathFilter = bool (*)(std::string_view rel);
void walk_dir_with_exclusion(std::vector<GitDirEntry>& out, const std::string& git_dir,
                             std::string_view sub, SubpathFilter exclude);
// The same walk without exclusion, for the directories of an operation in progress.
void walk_inflight_dir(std::vector<GitDirEntry>& out, const std::string& git_dir,
                       std::string_view sub);

}  // namespace vorlan::storage
