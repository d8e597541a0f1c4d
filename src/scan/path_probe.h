// PathProbe is what one probe of a working-tree path found: a file (a regular file or a symbolic
// link, with its Observation), a directory, an ignored path, a missing path, a path that could not
// be examined, or something else (a named pipe, a socket, a device). Observation is what was seen
// of a file: its complete status record (the link itself, never its target) and the Git index
// stat data derived from it.
//
// Value types; safe to copy and share between threads.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "src/base/stat_data.h"

namespace vorlan::scan {

struct Observation {
  struct stat metadata {};
  StatData stat;
};

struct PathProbe {
  // The numbers fix the order of the outcomes.
  enum class Kind : uint8_t {
    kFile = 0,  // a regular file or a symbolic link; `observation` describes it
    kDirectory = 1,
    kIgnored = 2,     // the path or a directory above it is ignored; nothing was read for it
    kMissing = 3,     // it, or a directory on the way, does not exist or is not a directory
    kUnreadable = 4,  // the status call failed otherwise (permission, name too long, I/O)
    kSpecial = 5,     // a named pipe, a socket or a device
  };

  Kind kind = Kind::kMissing;
  Observation observation;  // only for kFile

  // One status call on `abs_path` without following a final link; never kIgnored.
  static PathProbe lstat(const std::string& abs_path);

  // The same for `path` relative to the directory open at `dir_fd` (or AT_FDCWD).
  static PathProbe lstat_at(int dir_fd, const char* path);
};

}  // namespace vorlan::scan
