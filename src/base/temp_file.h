// TempFile is a freshly created temporary file in a chosen directory, for writing a file that
// must never be seen half-written: write it through fd(), then persist() it over its final name
// with one rename. The name is ".tmp" followed by six random characters from A-Z, a-z and 0-9;
// the file is created exclusively (an existing file is never opened) with mode 0600, and a new
// name is drawn when one is taken. Until it is persisted or removed the file is held under an
// exclusive flock (hold_created_file, file_lock.h): the clean-up of temporary files that killed
// writers left (remove_unless_held) leaves it alone, also in a directory other processes share.
//
// Ownership: one owner; movable, not copyable. Destroying a TempFile that was not persisted
// closes its descriptor and removes the file, so a failed write leaves nothing behind.
#pragma once

#include <string>

#include "src/base/io_error.h"
#include "src/base/result.h"

namespace vorlan::base {

class TempFile {
 public:
  // Creates the file in `dir` (empty: the current directory), which must exist.
  static Result<TempFile, IoError> create(const std::string& dir);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // The open descriptor (read-write), or -1 once closed.
  int fd() const { return fd_; }
  // `dir` + "/" + name (just the name when `dir` was empty).
  const std::string& path() const { return path_; }

  // Renames the file to `target`, replacing an existing file atomically, then closes the
  // descriptor (the flock is held up to the rename). On failure the temporary file is removed.
  // Nothing is synced.
  Result<void, IoError> persist(const std::string& target) &&;

 private:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  void discard();

  int fd_ = -1;
  std::string path_;  // empty once persisted or moved from
};

}  // namespace vorlan::base

namespace vorlan {
using base::TempFile;
}  // namespace vorlan
