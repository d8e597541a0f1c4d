#include "src/base/stat_data.h"

#include <sys/sysmacros.h>

namespace vorlan::base {
namespace {

struct Time32 {
  uint32_t secs = 0, nsecs = 0;
};

// A time before the epoch (negative seconds) is recorded as zero; later ones keep the low
// 32 bits of their seconds.
Time32 index_time(int64_t secs, int64_t nsecs) {
  if (secs < 0) return {};
  return {static_cast<uint32_t>(static_cast<uint64_t>(secs)), static_cast<uint32_t>(nsecs)};
}

}  // namespace

StatData StatData::from_stat(const struct stat& st) {
  const Time32 m = index_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  const Time32 c = index_time(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  return StatData{
      .mtime_secs = m.secs,
      .mtime_nsecs = m.nsecs,
      .ctime_secs = c.secs,
      .ctime_nsecs = c.nsecs,
      .dev = static_cast<uint32_t>(st.st_dev),
      .ino = static_cast<uint32_t>(st.st_ino),
      .uid = static_cast<uint32_t>(st.st_uid),
      .gid = static_cast<uint32_t>(st.st_gid),
      .size = static_cast<uint32_t>(static_cast<uint64_t>(st.st_size)),
  };
}

StatData StatData::from_statx(const struct statx& stx) {
  const Time32 m = index_time(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
  const Time32 c = index_time(stx.stx_ctime.tv_sec, stx.stx_ctime.tv_nsec);
  return StatData{
      .mtime_secs = m.secs,
      .mtime_nsecs = m.nsecs,
      .ctime_secs = c.secs,
      .ctime_nsecs = c.nsecs,
      .dev = static_cast<uint32_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor)),
      .ino = static_cast<uint32_t>(stx.stx_ino),
      .uid = stx.stx_uid,
      .gid = stx.stx_gid,
      .size = static_cast<uint32_t>(stx.stx_size),
  };
}

}  // namespace vorlan::base
