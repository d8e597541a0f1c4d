// CodebaseUuidStore is the codebase UUID state file in memory: an ordered map from (auth id, path,
// kind) to the codebase's UUID and the environment it was created under. The file binds each
// codebase the editor names to one stable UUID across restarts of the process; it only grows, and
// it is rewritten whole, durably, once for each reconciliation that adds mappings.
//
// Reading is strict: exactly the keys of the format (object form, or arrays by position), no key
// twice, unsigned integers in range, canonical version 4 UUIDs, no UUID and no key twice, nothing
// but whitespace after the value (no NUL byte). The path may be a link to the file; what it reaches
// must be a regular file of at most kMaxUuidStateReadBytes, checked before anything is read, so a
// named pipe, a device or a giant neither blocks nor fills memory. Anything else is Corrupt and the
// file is left as it is. Writing lays the file out as two-space indented JSON, mappings in key
// order, ended by a line feed, through a temporary file that is synced and renamed over the state
// file, after which the directory is synced. The temporary file lies beside the state file, named
// ".<name>.<random UUID>.tmp", the name shown as UTF-8; when that would not fit in a file name
// (255 bytes), <name> is the shown name cut to at most 128 bytes of whole characters, "~" and the
// SHA-1 of the whole name in hexadecimal. A text larger than kMaxUuidStateBytes is not written
// (EFBIG): the program never writes a file that it would then refuse to read, and a file larger
// than that, left by an earlier version that wrote without a bound, is still read.
//
// Two processes may share one state file. A store opened with `lock` holds an exclusive flock on
// the state file's directory for as long as it lives, so that a reconciliation's read and its
// writes are not interleaved with another process's; a file system that cannot lock is used
// unlocked. The program writes only through a locked store, so every writer holds that lock while
// its temporary file exists: once a store holds it, the regular files named as this state file's
// temporaries are what writers killed mid-write left behind, and opening with the lock removes
// them. A store that could not lock removes nothing.
//
// Ownership: one caller at a time, on a blocking thread (it performs file I/O and may wait for the
// lock); movable, not copyable. No file is kept open except the lock's directory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "src/base/io_error.h"
#include "src/base/result.h"
#include "src/base/unique_fd.h"

namespace vorlan::server {

// The largest state file written: in the written layout a mapping takes about 150 bytes besides its
// auth id and path, so some 80,000 mappings of 60-byte paths, far beyond what an editor names.
inline constexpr uint64_t kMaxUuidStateBytes = 16 * 1024 * 1024;
// The largest state file read: four times the written bound. Earlier versions rewrote the file
// pretty-printed after each new mapping with no bound, so a file of 16 MiB in the compact array
// form could come back at 3.5 times that; such a file is read (and, being past the written bound,
// takes no new mapping). The bound keeps a pipe, a device or a giant from being read.
inline constexpr uint64_t kMaxUuidStateReadBytes = 4 * kMaxUuidStateBytes;

struct CodebaseKey {
  std::string auth_id;
  std::string path;
  uint8_t kind = 0;

  friend auto operator<=>(const CodebaseKey&, const CodebaseKey&) = default;
  friend bool operator==(const CodebaseKey&, const CodebaseKey&) = default;
};

struct CodebaseEntry {
  std::string codebase_uuid;  // canonical version 4 UUID text
  uint8_t environment = 0;

  friend bool operator==(const CodebaseEntry&, const CodebaseEntry&) = default;
};

enum class UuidStateErrorKind : uint8_t { kCorrupt, kEnvironmentConflict, kIo };

struct UuidStateError {
  UuidStateErrorKind kind = UuidStateErrorKind::kCorrupt;
  std::optional<base::IoError> io;  // kIo

  static UuidStateError corrupt() { return {UuidStateErrorKind::kCorrupt}; }
  static UuidStateError io_error(base::IoError e) {
    return {UuidStateErrorKind::kIo, std::move(e)};
  }
};

// Flushes directory `path` to stable storage: open it read-only, fsync (again while interrupted),
// close.
Result<void, base::IoError> sync_directory(const std::string& path);

class CodebaseUuidStore {
 public:
  // How a directory is synced; tests record the calls.
  using SyncDirectory = std::function<Result<void, base::IoError>(const std::string&)>;

  // Reads the state file at `path`. Creates its directory (mode 0777 before the umask) and every
  // missing ancestor, syncing the parent of each directory it created; never creates or changes
  // the file itself. A missing file is an empty store; a directory at the path is an I/O error.
  // With `lock`, the directory's lock is taken (waiting for it) before the file is read, and then
  // the leftover temporary files of this state file are removed (best effort: one that cannot be
  // removed stays until the next time).
  static Result<CodebaseUuidStore, UuidStateError> open(std::string path, bool lock = false,
                                                        SyncDirectory sync = sync_directory);

  CodebaseUuidStore(CodebaseUuidStore&&) noexcept = default;
  CodebaseUuidStore& operator=(CodebaseUuidStore&&) noexcept = default;
  CodebaseUuidStore(const CodebaseUuidStore&) = delete;
  CodebaseUuidStore& operator=(const CodebaseUuidStore&) = delete;

  const CodebaseEntry* get(const CodebaseKey& key) const;
  void insert(CodebaseKey key, CodebaseEntry entry);
  const std::map<CodebaseKey, CodebaseEntry>& mappings() const { return mappings_; }

  // Replaces the file by every mapping of the store. A failure leaves the old file or, when only
  // the final directory sync failed, the new one; never a partial file. A text larger than
  // kMaxUuidStateBytes is refused with the I/O error EFBIG before anything is written.
  Result<void, UuidStateError> persist() const;

  // The file's text for `mappings`, as persist writes it.
  static std::string serialize(const std::map<CodebaseKey, CodebaseEntry>& mappings);

 private:
  CodebaseUuidStore(std::string path, SyncDirectory sync)
      : path_(std::move(path)), sync_(std::move(sync)) {}

  std::string path_;
  SyncDirectory sync_;
  std::map<CodebaseKey, CodebaseEntry> mappings_;
  base::UniqueFd directory_lock_;  // the locked directory, when locked
};

}  // namespace vorlan::server
