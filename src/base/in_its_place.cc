/*
 * Turns what lstat and a trial open tell about a path into short phrases for an error message, and
 * finds such an error again inside a cause chain. The path checks build on one another:
 * what_stops_a_lock_file narrows what_is_in_the_way, which refines what_lies_at. They compare the
 * phrases themselves, so rewording one means changing the comparisons too.
 */
#include "src/base/in_its_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <utility>

namespace vorlan::base {

InItsPlace::InItsPlace(std::string attempt, std::string path, std::string what, std::string name)
    : attempt_(std::move(attempt)),
      path_(std::move(path)),
      what_(std::move(what)),
      name_(std::move(name)) {}

std::string InItsPlace::message() const { return attempt_ + ": " + what_ + " is in its place"; }

std::string InItsPlace::debug() const { return name_ + "(\"" + message() + "\")"; }

CausePtr in_its_place(std::string attempt, std::string path, std::string what, std::string name) {
  return std::make_shared<const InItsPlace>(std::move(attempt), std::move(path), std::move(what),
                                            std::move(name));
}

std::optional<std::string> what_lies_at(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR:
      return "a directory";
    case S_IFREG:
      return "a regular file";
    case S_IFLNK:
      return "a symbolic link";
    case S_IFIFO:
      return "a named pipe";
    case S_IFSOCK:
      return "a socket";
    default:
      // Character and block devices both end up here.
      return "a device";
  }
}

std::optional<std::string> what_is_in_the_way(const std::string& path, bool for_writing) {
  std::optional<std::string> what = what_lies_at(path);
  if (!what || *what != "a regular file") return what;
  // O_NONBLOCK: should a pipe take the file's place meanwhile, the open does not wait for it.
  const int fd = ::open(path.c_str(), (for_writing ? O_WRONLY : O_RDONLY) | O_NOFOLLOW |
                                          O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  // Other errors, such as ENOENT when the file vanished after the lstat or ELOOP when a link
  // replaced it, may be gone on the next try, so they do not count as standing in the way.
  if (errno == EACCES || errno == EPERM) return std::string(kUnopenableFile);
  return std::nullopt;
}

std::optional<std::string> what_stops_a_lock_file(const std::string& path) {
  std::optional<std::string> what = what_is_in_the_way(path);
  if (what && (*what == "a directory" || *what == kUnopenableFile)) return what;
  return std::nullopt;
}

const InItsPlace* find_in_its_place(const Cause& cause) {
  if (const auto* found = dynamic_cast<const InItsPlace*>(&cause)) return found;
  // The result is a plain pointer that owns nothing: the caller keeps `cause` alive while using
  // it.
  for (CausePtr link = cause.source(); link; link = link->source()) {
    if (const auto* found = dynamic_cast<const InItsPlace*>(link.get())) return found;
  }
  return nullptr;
}

}  // namespace vorlan::base
