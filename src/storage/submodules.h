// Submodule discovery: the populated Git submodules of a working tree (those whose files are
// present), each with where it sits in the tree, where its objects are and where its index file
// is. A populated submodule's own `.gitmodules` is read in turn, so nested submodules are found
// too. Their blobs already exist in the submodules' own object databases and their stat data in the
// submodules' own index files, so a snapshot can reuse both.
//
// `.gitmodules` is the user's file and may be hostile: every path it names is validated as a
// repository-relative path before anything on disk is touched, the directories on the way to a
// submodule must be real directories (never symbolic links), and the repository of a submodule is
// looked for only at the submodule's own directory, never in the directories above it.
//
// A pure function of the file system: it opens nothing for later use and writes nothing. Any
// thread may call it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/base/io_error.h"
#include "src/base/rel_path.h"
#include "src/base/result.h"

namespace vorlan::storage {

struct SubmoduleInfo {
  RelPathBuf path;          // where the submodule sits, relative to the working tree root
  std::string index_path;   // its Git directory followed by "/index"
  std::string objects_dir;  // its common Git directory followed by "/objects"

  friend bool operator==(const SubmoduleInfo&, const SubmoduleInfo&) = default;
};

// The populated submodules of the working tree at `root` and, recursively, of those submodules
// (a nested path is the containing submodule's path, "/", and the path it declares), ordered by the
// byte length of `path`, longest first (a nested submodule before the one that contains it); equal
// lengths keep the order of `.gitmodules` (the tree's own first). Never fails: a missing or
// undecodable `.gitmodules` (or one that read_gitmodules refuses) gives no submodules of that tree,
// and a submodule that is not populated, cannot be opened or has an invalid path is left out.
// Neither directory of a result is tested for existence here.
std::vector<SubmoduleInfo> discover_submodules(const std::string& root);

// The largest `.gitmodules` that is read, as for rule files.
inline constexpr uint64_t kMaxGitmodulesBytes = 16 << 20;

// The `.gitmodules` text of the tree at `dir`: nothing when there is none or it is not UTF-8; an
// error when it cannot be read, is not a regular file (a link is not followed out of the tree, a
// named pipe must not block the scan) or is larger than kMaxGitmodulesBytes, which is refused
// before it is read. Exposed for tests.
Result<std::optional<std::string>, base::IoError> read_gitmodules(const std::string& dir);

// The submodule paths that `.gitmodules` text declares, in file order, as written (not yet
// normalised or validated). Exposed for tests.
std::vector<std::string> parse_gitmodules_paths(std::string_view text);

}  // namespace vorlan::storage

namespace vorlan {
using storage::SubmoduleInfo;
}  // namespace vorlan
