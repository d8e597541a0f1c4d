#include "src/storage/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

namespace vorlan::storage {
namespace {

std::atomic<bool> g_openat2_missing{false};

int open_by_components(int root, std::string_view rel, int flags) {
  int dir = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return -1;
  for (;;) {
    size_t slash = rel.find('/');
    std::string name(rel.substr(0, slash));
    if (name == "..") {
      // Could climb out of the tree: refused, as openat2 refuses it beneath the root.
      ::close(dir);
      errno = EXDEV;
      return -1;
    }
    int next = slash == std::string_view::npos
                   ? ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC)
                   : ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    struct stat st;
    // O_PATH | O_NOFOLLOW opens a link itself, which O_DIRECTORY then refuses with ENOTDIR.
    if (next < 0 && err == ENOTDIR && slash != std::string_view::npos &&
        ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      err = ELOOP;
    }
    ::close(dir);
    if (next < 0 || slash == std::string_view::npos) {
      errno = err;
      return next;
    }
    dir = next;
    rel = rel.substr(slash + 1);
  }
}

int open_raw(int dir, std::string_view rel, int flags, BeneathMethod method) {
  if (method == BeneathMethod::kAuto && !g_openat2_missing.load(std::memory_order_relaxed)) {
    std::string path(rel);
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
      long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      // EAGAIN: a rename raced with the lookup, and the kernel asks for a retry.
      if (errno == EAGAIN && attempt < 8) continue;
      if (errno == ENOSYS) g_openat2_missing.store(true, std::memory_order_relaxed);
      // EPERM may be a sandbox refusing the call itself: the walk below gives the file's answer.
      if (errno != ENOSYS && errno != EPERM) return -1;
      break;
    }
  }
  return open_by_components(dir, rel, flags);
}

}  // namespace

int open_beneath(int dir, std::string_view rel, int flags, BeneathMethod method) {
  int fd = open_raw(dir, rel, flags, method);
  if (fd >= 0 || errno != ENOTDIR || (flags & O_DIRECTORY) == 0) return fd;
  // A directory asked for, and a link found in its place: O_NOFOLLOW makes that ENOTDIR, but it
  // is the link case.
  int link = open_raw(dir, rel, O_PATH, method);
  struct stat st;
  bool is_link = link >= 0 && ::fstat(link, &st) == 0 && S_ISLNK(st.st_mode);
  if (link >= 0) ::close(link);
  errno = is_link ? ELOOP : ENOTDIR;
  return -1;
}

}  // namespace vorlan::storage
