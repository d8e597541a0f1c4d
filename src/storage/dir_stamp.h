// DirStamp is what a directory's status was just before it was last listed, kept to tell whether
// it must be listed again: whether it existed, its inode, and its modification and status-change
// times to the nanosecond (adding, removing or renaming an entry moves both times); and whether
// that listing fell in the clock tick of the directory's last change, when a change in the same
// tick could leave the status as it was.
//
// Owned by whoever lists the directory; one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "src/base/result.h"

namespace vorlan::storage {

class DirStamp {
 public:
  // Takes the status of `dir` just before a listing of it, so that a change during the listing
  // shows as a changed status next time. A path that does not exist (or is no directory) stamps
  // as absent. Any other failure to take the status is an error (Io), and nothing is kept.
  Result<void> take(const std::string& dir);

  // Whether `dir` may have changed since the last take(): none was kept, it was taken in the
  // tick of the directory's last change, or the status differs now. Fails (Io) when the status
  // cannot be taken.
  Result<bool> changed(const std::string& dir) const;

 private:
  struct Status {
    bool exists = false;
    ino_t ino = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Status&) const = default;
  };
  static Result<Status> status_of(const std::string& dir);

  std::optional<Status> taken_;
  bool racy_ = false;
};

}  // namespace vorlan::storage
