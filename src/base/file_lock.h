// FileLock is an advisory lock (flock) on a lock file, held for as long as the object lives:
// exclusive by default, or shared, when any number of shared holders may hold it together while
// an exclusive one excludes them all. The lock belongs to the open file: two FileLocks on one path
// exclude each other even in one thread, since each opens the file anew. The lock file is created
// empty when missing (mode 0666 before the umask) and is never truncated, written, read or removed.
// No directory is created.
//
// Ownership: one owner; movable (the lock moves with it), not copyable. Destruction closes the
// descriptor, which releases the lock. Acquiring may be done from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "src/base/result.h"

namespace vorlan::base {

enum class LockMode : uint8_t { kExclusive, kShared };

class FileLock {
 public:
  // Takes the lock if no holder excludes it: absent when another open file holds it exclusively
  // (or, for an exclusive lock, holds it at all). Errors of the open or of the lock call are
  // Error::Io.
  static Result<std::optional<FileLock>> try_acquire(const std::string& path,
                                                     LockMode mode = LockMode::kExclusive);
  // Waits, without time-out, until the lock is taken. Errors are Error::Io.
  static Result<FileLock> acquire_blocking(const std::string& path,
                                           LockMode mode = LockMode::kExclusive);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  const std::string& path() const { return path_; }

 private:
  FileLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  int fd_ = -1;
};

}  // namespace vorlan::base

namespace vorlan {
using base::FileLock;
}  // namespace vorlan
