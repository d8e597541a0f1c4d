/*
 * Turns one fstatat call into a PathProbe: the file type picks the kind, or errno does when the
 * call fails.
 */
#include "src/scan/path_probe.h"

#include <fcntl.h>

#include <cerrno>

namespace vorlan::scan {

PathProbe PathProbe::lstat(const std::string& abs_path) {
  return lstat_at(AT_FDCWD, abs_path.c_str());
}

PathProbe PathProbe::lstat_at(int dir_fd, const char* path) {
  PathProbe probe;
  struct stat st;
  if (::fstatat(dir_fd, path, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // ENOTDIR means that something on the way is not a directory, so nothing can exist at the
    // path.
    probe.kind = errno == ENOENT || errno == ENOTDIR ? Kind::kMissing : Kind::kUnreadable;
    return probe;
  }
  if (S_ISDIR(st.st_mode)) {
    probe.kind = Kind::kDirectory;
  } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
    probe.kind = Kind::kFile;
    probe.observation = Observation{.metadata = st, .stat = StatData::from_stat(st)};
  } else {
    probe.kind = Kind::kSpecial;
  }
  return probe;
}

}  // namespace vorlan::scan
