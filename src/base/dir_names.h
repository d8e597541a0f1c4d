// for_each_dir_name lists a directory without touching the heap: the entries are read into a
// buffer on the caller's stack. For the listings a waiting thread makes now and then (its pack
// directory, for instance), where `opendir`'s heap buffer would be the one large request that
// makes the allocator consolidate and sort everything freed since the last one.
//
// Stateless; any thread may call it on a directory it may read.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string_view>

#include "src/base/posix_io.h"
#include "src/base/unique_fd.h"

namespace vorlan::base {

// Calls `visit(name)` for every entry of the directory at `path` but "." and "..". False when the
// directory cannot be opened or read (what was listed before a read error has been visited).
template <typename Visit>
bool for_each_dir_name(const char* path, Visit&& visit) {
  const UniqueFd fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  alignas(dirent64) char buf[8192];
  for (;;) {
    const ssize_t n = retry_on_eintr([&] { return ::getdents64(fd.get(), buf, sizeof buf); });
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t off = 0; off < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf + off);
      off += entry->d_reclen;
      const std::string_view name(entry->d_name);
      if (name != "." && name != "..") visit(name);
    }
  }
}

}  // namespace vorlan::base
