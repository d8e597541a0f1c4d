// The entries of a Git index as real git sees them: `git ls-files --stage --debug -z`, parsed.
// Tests compare our index reader and writer, and our stat data, against this listing.
//
// Thread-safety: may be called from any thread.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace vorlan::testing {

struct LsFilesEntry {
  uint32_t mode = 0;
  std::string id;  // 40 hexadecimal digits
  unsigned stage = 0;
  std::string path;
  uint32_t ctime_secs = 0, ctime_nsecs = 0, mtime_secs = 0, mtime_nsecs = 0;
  uint32_t dev = 0, ino = 0, uid = 0, gid = 0, size = 0;
  uint32_t flags = 0;  // git's in-memory flags; some bits never reach the file

  friend bool operator==(const LsFilesEntry&, const LsFilesEntry&) = default;
};

std::ostream& operator<<(std::ostream& os, const LsFilesEntry& e);

// Lists the index of the repository whose work tree is `repo`; a non-empty `index_file` is read
// instead of the repository's own index (GIT_INDEX_FILE). `sparse` keeps sparse directory entries
// instead of expanding them.
std::vector<LsFilesEntry> git_ls_files(const std::string& repo, const std::string& index_file = {},
                                       bool sparse = false);

}  // namespace vorlan::testing
