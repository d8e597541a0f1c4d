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

// The fields as the index keeps them: times through index_time, the rest cut to 32 bits.
StatData index_fields(int64_t mtime_secs, int64_t mtime_nsecs, int64_t ctime_secs,
                      int64_t ctime_nsecs, uint64_t dev, uint64_t ino, uint32_t uid, uint32_t gid,
                      uint64_t size) {
  const Time32 m = index_time(mtime_secs, mtime_nsecs);
  const Time32 c = index_time(ctime_secs, ctime_nsecs);
  return StatData{
      .mtime_secs = m.secs,
      .mtime_nsecs = m.nsecs,
      .ctime_secs = c.secs,
      .ctime_nsecs = c.nsecs,
      .dev = static_cast<uint32_t>(dev),
      .ino = static_cast<uint32_t>(ino),
      .uid = uid,
      .gid = gid,
      .size = static_cast<uint32_t>(size),
  };
}

}  // namespace

StatData StatData::from_stat(const struct stat& st) {
  return index_fields(st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec,
                      st.st_dev, st.st_ino, st.st_uid, st.st_gid,
                      static_cast<uint64_t>(st.st_size));
}

StatData StatData::from_statx(const struct statx& stx) {
  return index_fields(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec, stx.stx_ctime.tv_sec,
                      stx.stx_ctime.tv_nsec, makedev(stx.stx_dev_major, stx.stx_dev_minor),
                      stx.stx_ino, stx.stx_uid, stx.stx_gid, stx.stx_size);
}

}  // namespace vorlan::base
