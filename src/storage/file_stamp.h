// FileStamp tells one file from another at the same path: device, inode, size and modification
// time. A file replaced, rewritten or cut differs. Taken from an open descriptor, it is the stamp
// of the very file read through it, whatever lies at its name since; taken from a path, only of
// what lies there now.
//
// A plain value; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct stat;

namespace vorlan::storage {

struct FileStamp {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
  // The stamp of the file at `path` now; nothing when its status cannot be taken.
  static std::optional<FileStamp> of(const std::string& path);
  // The stamp of the open file `fd`.
  static std::optional<FileStamp> of_fd(int fd);
  // The stamp a status call gave.
  static FileStamp of_status(const struct stat& st);
};

}  // namespace vorlan::storage
