/*
 * Turns a file's status, taken by path or by descriptor, into one comparable value through a
 * single shared conversion.
 */
#include "src/storage/file_stamp.h"

#include <sys/stat.h>

namespace vorlan::storage {

// Seconds are widened to 64 bits before scaling to nanoseconds, so the product has room.
FileStamp FileStamp::of_status(const struct stat& st) {
  return FileStamp{
      .dev = static_cast<uint64_t>(st.st_dev),
      .ino = static_cast<uint64_t>(st.st_ino),
      .size = static_cast<uint64_t>(st.st_size),
      .mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::optional<FileStamp> FileStamp::of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return of_status(st);
}

std::optional<FileStamp> FileStamp::of_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return of_status(st);
}

}  // namespace vorlan::storage
