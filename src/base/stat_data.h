// StatData is the stat information a Git index entry records for a file: nine unsigned 32-bit
// fields, in the index's order. Change detection compares it with what an index holds, so the
// conversion from a file status must give exactly the values Git itself would store:
// - modification and status-change times as seconds and nanoseconds since the Unix epoch, the
//   seconds truncated to their low 32 bits (not saturated); a time before the epoch becomes
//   0 seconds and 0 nanoseconds;
// - device, inode and size truncated to their low 32 bits; user and group id as they are.
//
// Plain value type; the conversions are pure and may be called from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace vorlan::base {

struct StatData {
  uint32_t mtime_secs = 0;
  uint32_t mtime_nsecs = 0;
  uint32_t ctime_secs = 0;  // status change, not creation
  uint32_t ctime_nsecs = 0;
  uint32_t dev = 0;
  uint32_t ino = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t size = 0;

  friend bool operator==(const StatData&, const StatData&) = default;

  // From the result of stat/lstat/fstat.
  static StatData from_stat(const struct stat& st);
  // From the result of statx (asked for at least STATX_BASIC_STATS); the device is rebuilt from
  // its major and minor numbers as stat would report it.
  static StatData from_statx(const struct statx& stx);
};

}  // namespace vorlan::base

namespace vorlan {
using base::StatData;
}  // namespace vorlan
