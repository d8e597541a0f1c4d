// RefStore reads and moves the references of one Git directory, in Git's own files format: a
// loose file <git_dir>/<name> holding 40 hexadecimal digits (or "ref: <target>"), else a line of
// <git_dir>/packed-refs. Moves are compare-and-swap: <name>.lock is created exclusively, the
// expected value is compared while the lock is held, the new value is written to the lock file
// and renamed over the reference. A move without expectation skips only the comparison. A lock
// file that no live process holds (its writer died in a move) and that has not changed for
// kLeftLockQuiet is removed and the move goes on; one that a live process holds, or a newer one
// (git's own take no flock), is waited for up to kHeldLockWait, then fails the move. A reference
// log is appended to only when <git_dir>/logs/<name> exists already.
//
// Ownership: one owner; not thread-safe (the packed-refs view is cached). Other processes may
// read and move the same references at the same time: the lock file keeps moves atomic, and is
// held under its flock from creation to rename (base::LockFile), so that another program's
// clean-up of stale lock files leaves it alone. A move whose lock file was replaced all the same
// renames nothing and fails as a concurrent update (precondition_failed).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/cause.h"
#include "src/base/result.h"
#include "src/git/object_id.h"

namespace vorlan::git {

// What a reference holds: an object id, or the name of another reference.
struct RefValue {
  std::optional<ObjectId> id;
  std::string symbolic_target;  // set when `id` is empty
};

// Why a compare-and-swap did not apply.
struct RefEditError {
  // True when the reference did not hold the expected value (or existed though none was
  // expected), or when the move's lock file was replaced by another writer before the rename;
  // false for every other failure (held lock, I/O error, unreadable packed-refs).
  bool precondition_failed = false;
  base::CausePtr cause;
};

// How long a lock file that no process holds under flock must have lain unchanged before a move
// takes it over: far longer than git keeps one of its own, which it creates without flock.
inline constexpr std::chrono::seconds kLeftLockQuiet{10};
// How long a move waits for a lock file that another process holds before it fails.
inline constexpr std::chrono::milliseconds kHeldLockWait{100};

class RefStore {
 public:
  explicit RefStore(std::string git_dir);

  // The reference `name` (validated), loose file first, then packed-refs; nothing when it is
  // in neither. Invalid names, unreadable or corrupt files are errors.
  Result<std::optional<RefValue>, base::CausePtr> read(std::string_view name);

  // Points `name` at `new_id` if it currently holds `expected` (an empty `expected`: only if it
  // does not exist). `log_message` goes into the reference log when one exists.
  Result<void, RefEditError> update_cas(std::string_view name,
                                        const std::optional<ObjectId>& expected,
                                        const ObjectId& new_id, std::string_view log_message);

  // Points `name` at `new_id` whatever it holds now, creating it when missing, under the same
  // lock-file protocol and log as update_cas. A symbolic reference is replaced by the id, its
  // target left alone. Fails on a held lock, an I/O error or an unreadable packed-refs.
  Result<void, base::CausePtr> update(std::string_view name, const ObjectId& new_id,
                                      std::string_view log_message);

  // Reads "packed-refs" again when it changed since the last look: nothing when it is missing or
  // parses, else the error every read() gives while it stays as it is.
  Result<void, base::CausePtr> check_packed();

  const std::string& git_dir() const { return git_dir_; }

 private:
  struct FileStamp {
    ino_t ino = 0;
    off_t size = -1;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };

  // Both moves: with `expected` null, no precondition.
  Result<void, RefEditError> edit(std::string_view name, const std::optional<ObjectId>* expected,
                                  const ObjectId& new_id, std::string_view log_message);
  Result<std::optional<RefValue>, base::CausePtr> read_loose(std::string_view name) const;
  // Reloads packed-refs when it changed since the last look.
  Result<void, base::CausePtr> refresh_packed();
  Result<std::optional<RefValue>, base::CausePtr> read_unchecked(std::string_view name);

  std::string git_dir_;
  std::optional<FileStamp> packed_stamp_;  // empty: never looked, or the file is missing
  bool packed_loaded_ = false;
  std::map<std::string, ObjectId, std::less<>> packed_;
};

// The text of a reference-log line: "<old> <new> <ident> <seconds> +0000\t<message>\n".
std::string reflog_line(const ObjectId& old_id, const ObjectId& new_id, std::string_view ident,
                        int64_t seconds, std::string_view message);

}  // namespace vorlan::git
