#include "src/storage/dir_stamp.h"

#include <sys/stat.h>

#include <cerrno>

#include "src/base/io_error.h"

namespace vorlan::storage {
namespace {

int64_t ns_of(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

bool DirStamp::racy_at(const struct timespec& now) const {
  return exists && mtime_ns >= ns_of(now);
}

Result<DirStamp> stamp_of(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return DirStamp{};
    return Err(base::IoError::last());
  }
  return DirStamp{.exists = true,
                  .ino = st.st_ino,
                  .mtime_ns = ns_of(st.st_mtim),
                  .ctime_ns = ns_of(st.st_ctim)};
}

}  // namespace vorlan::storage
