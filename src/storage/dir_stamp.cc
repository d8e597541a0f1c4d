/*
 * Reduces a directory's stat() result to a small value that can be compared. take() stores one,
 * and changed() takes another and compares the two, answering true without a system call when none
 * is stored or the stored one is racy.
 */
#include "src/storage/dir_stamp.h"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>

#include "src/base/io_error.h"

namespace vorlan::storage {
namespace {

int64_t ns_of(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

Result<DirStamp::Status> DirStamp::status_of(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Status{};
    return Err(base::IoError::last());
  }
  return Status{.exists = true,
                .ino = st.st_ino,
                .mtime_ns = ns_of(st.st_mtim),
                .ctime_ns = ns_of(st.st_ctim)};
}

Result<void> DirStamp::take(const std::string& dir) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  // Dropped before the step that can return early, so that after a failure changed() answers true
  // rather than comparing with an older status.
  taken_.reset();
  Status status = VORLAN_TRY(status_of(dir));
  // A change in the clock tick of `now`, or later, could leave a later status equal to this one.
  racy_ = status.exists && status.mtime_ns >= ns_of(now);
  taken_ = status;
  return {};
}

Result<bool> DirStamp::changed(const std::string& dir) const {
  if (!taken_ || racy_) return true;
  return VORLAN_TRY(status_of(dir)) != *taken_;
}

}  // namespace vorlan::storage
