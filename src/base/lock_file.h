// LockFile is Git's way of replacing a file that others may read or replace at the same time:
// the new content is written to "<target>.lock", created exclusively, so that only one writer
// holds it; commit() then renames it over the target, and readers see either the old file or the
// new one, never a mix. A lock file that already exists means another writer is at work (or died
// holding it) and creation fails with kAlreadyExists. For its whole life the lock file is held
// under an exclusive flock (hold_created_file, file_lock.h), so that the clean-up of stale lock
// files (remove_unless_held) tells it from one a killed writer left; and commit() renames only
// the file it created, never one that took its place.
//
// Ownership: one owner; movable, not copyable. Destroying a LockFile that was not committed
// closes it and removes the lock file, so every early return of the writer cleans up. One
// thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "src/base/io_error.h"
#include "src/base/result.h"
#include "src/base/unique_fd.h"

namespace vorlan::base {

class LockFile {
 public:
  // Whether commit() makes the new content durable before it becomes visible.
  enum class Sync : uint8_t { kNo, kFile };

  // Creates "<target>.lock" (mode 0666 before the umask) for writing. A symbolic link in its
  // place is not followed. The target's directory must exist.
  static Result<LockFile, IoError> create(std::string target);

  LockFile(LockFile&& other) noexcept
      : fd_(std::move(other.fd_)),
        held_(std::move(other.held_)),
        target_(std::move(other.target_)),
        path_(std::exchange(other.path_, std::string())) {}
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  const std::string& target() const { return target_; }
  // target() + ".lock".
  const std::string& path() const { return path_; }
  // The descriptor for writing, or -1 once closed.
  int fd() const { return fd_.get(); }

  // Appends `bytes` to the lock file.
  Result<void, IoError> write(std::string_view bytes);

  // Finishes writing: syncs the file when asked, then closes it. The lock file stays until
  // commit() or destruction. Doing it apart from commit() tells a failed write from a failed
  // rename; commit() closes an open lock file itself.
  Result<void, IoError> close(Sync sync = Sync::kNo);

  // Renames the lock file over the target. On failure the lock file is removed and the target
  // is as it was. When "<target>.lock" is no longer the file this object created (another
  // process removed it and may have made its own), nothing is renamed or removed and the error
  // is one that is_replaced() tells.
  Result<void, IoError> commit(Sync sync = Sync::kNo) &&;

  // Whether `error`, of commit(), says that the lock file had been replaced.
  static bool is_replaced(const IoError& error);

 private:
  LockFile(UniqueFd fd, UniqueFd held, std::string target, std::string path)
      : fd_(std::move(fd)),
        held_(std::move(held)),
        target_(std::move(target)),
        path_(std::move(path)) {}
  // Whether path() still names the file this object created.
  Result<bool, IoError> in_place() const;
  void discard();

  UniqueFd fd_;
  UniqueFd held_;  // the same open file, keeping its flock after close() until commit or discard
  std::string target_;
  std::string path_;  // empty once committed, discarded or moved from
};

}  // namespace vorlan::base
