// DirStamp is the status of a directory as far as it tells whether the directory's entries may
// have changed since the stamp was taken: whether it exists, its inode, and its modification and
// status-change times to the nanosecond. Adding, removing or renaming an entry moves both times.
//
// A value type; any thread.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <string>

#include "src/base/result.h"

namespace vorlan::storage {

struct DirStamp {
  bool exists = false;
  ino_t ino = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const DirStamp&) const = default;

  // Whether the directory's last change fell in the clock tick of `now`, or later: a change in
  // that same tick could leave a later stamp equal to this one.
  bool racy_at(const struct timespec& now) const;
};

// The stamp of `dir`; a path that does not exist (or is no directory) stamps as absent. Any other
// failure to take its status is an error (Io).
Result<DirStamp> stamp_of(const std::string& dir);

}  // namespace vorlan::storage
