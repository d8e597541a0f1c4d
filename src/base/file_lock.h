// FileLock is an advisory lock (flock) on a lock file, held for as long as the object lives:
// exclusive by default, or shared, when any number of shared holders may hold it together while
// an exclusive one excludes them all. The lock belongs to the open file: two FileLocks on one path
// exclude each other even in one thread, since each opens the file anew. The lock file is created
// empty when missing (mode 0666 before the umask) and is never truncated, written, read or removed.
// No directory is created. Opening never waits (a named pipe in its place does not hold it up)
// and never follows a symbolic link: anything but a regular file is refused.
//
// Beside it, the same flock marks the files a writer creates and later renames or removes (the
// "<name>.lock" files of LockFile, the ".tmp" files of TempFile) as in use for their whole life,
// so that the clean-up of what a killed writer left behind can tell them from live ones:
// hold_created_file() and remove_unless_held().
//
// Ownership: one owner; movable (the lock moves with it), not copyable. Destruction closes the
// descriptor, which releases the lock. Acquiring may be done from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "src/base/io_error.h"
#include "src/base/result.h"

namespace vorlan::base {

enum class LockMode : uint8_t { kExclusive, kShared };

class FileLock {
 public:
  // Takes the lock if no holder excludes it: absent when another open file holds it exclusively
  // (or, for an exclusive lock, holds it at all). Errors of the open or of the lock call are
  // Error::Io; a lock file that is not a regular file (a named pipe, a directory, a symbolic
  // link, a device) is Error::Io "lock file is not a regular file: <path>".
  static Result<std::optional<FileLock>> try_acquire(const std::string& path,
                                                     LockMode mode = LockMode::kExclusive);
  // Waits, without time-out, until the lock is taken. Errors are Error::Io, as for try_acquire.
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

// Marks `fd`, a file just created exclusively at `path`, as in use: takes an exclusive flock on
// it, held until every descriptor of that open file is closed. A clean-up that ran between the
// creation and the lock may have removed the file; false then (the path no longer names it, and
// the caller creates a fresh one). The lock waits only for such a clean-up to finish. Errors of
// the lock or status calls.
Result<bool, IoError> hold_created_file(int fd, const std::string& path);

// Removes `path` when no writer can still be using it: a regular file is removed only when an
// exclusive flock on it is granted at once (no live process holds it, as hold_created_file()
// makes every writer do) and the path still names the file that was locked; anything else that
// is not a directory (a symbolic link, a named pipe) is removed unopened, as no writer makes
// those. Never waits, never follows a link; every failure leaves the entry. True when removed.
bool remove_unless_held(const std::string& path);

// As remove_unless_held(), for a path that writers taking no flock may create too (git's own
// lock files, which it holds for a fraction of a second): a regular file goes only when, besides,
// its last change lies at least `quiet_for` away from now (in the past, or ahead: the clock went
// back), longer than any live writer of that kind keeps it.
bool remove_unless_held(const std::string& path, std::chrono::seconds quiet_for);

}  // namespace vorlan::base

namespace vorlan {
using base::FileLock;
}  // namespace vorlan
