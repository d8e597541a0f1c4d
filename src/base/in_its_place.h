// InItsPlace is the cause of a failure that lasts: the program needs a file of one kind at a path
// that only it names (a lock file, the upload staging directory), and something of another kind
// lies there (a directory where a lock file goes, a regular file where a directory goes). No
// program of ours makes such a thing and nothing the program does removes it, so every try fails
// alike until a person does: the cause names the path and what lies there, and the layers that say
// lasting failures on standard error look for it in a cause chain (find_in_its_place).
//
// Value type, immutable once built, shared between threads through CausePtr. The free functions
// may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/base/cause.h"

namespace vorlan::base {

class InItsPlace final : public Cause {
 public:
  // `attempt` says what failed ("unable to create {path}"), `what` what lies at `path` ("a
  // directory", as what_lies_at() says it). `name` is the first word of debug(): the error type
  // of the layer that made the cause.
  InItsPlace(std::string attempt, std::string path, std::string what,
             std::string name = "InItsPlace");

  const std::string& path() const { return path_; }
  const std::string& what() const { return what_; }

  // "{attempt}: {what} is in its place".
  std::string message() const override;
  // "{name}(\"{message}\")".
  std::string debug() const override;

 private:
  std::string attempt_;
  std::string path_;
  std::string what_;
  std::string name_;
};

CausePtr in_its_place(std::string attempt, std::string path, std::string what,
                      std::string name = "InItsPlace");

// What lies at `path`, a link not followed: "a directory", "a regular file", "a symbolic link",
// "a named pipe", "a socket" or "a device"; nothing when nothing lies there or the status cannot
// be taken.
std::optional<std::string> what_lies_at(const std::string& path);

// What a regular file is called when this user may not open it (the open refused for permission:
// a file another user left, or one whose mode forbids it). A lock file so placed fails every try
// alike, as a directory does, and no process can be seen holding it.
inline constexpr std::string_view kUnopenableFile = "a regular file that cannot be opened";

// What lies at `path`, where the program opens a lock file of its own, when it stands in the way
// of every try: what_lies_at() for anything but a regular file; kUnopenableFile for a regular
// file that an open for reading (`for_writing`: for writing) refuses for permission. Nothing when
// nothing lies there, or a regular file opens (a lock another process holds, which passes).
std::optional<std::string> what_is_in_the_way(const std::string& path, bool for_writing = false);

// What stands for good in the way of a lock file made at `path` by exclusive creation (LockFile):
// a directory, or a regular file this user may not open for reading, which no one can be seen
// holding and which the taker does not remove. Nothing for anything else: a named pipe or a link
// there is removed by the taker, and a file that opens is a lock, live or left.
std::optional<std::string> what_stops_a_lock_file(const std::string& path);

// The first InItsPlace of the chain that starts at `cause` (the cause itself, then each source);
// null when there is none.
const InItsPlace* find_in_its_place(const Cause& cause);

}  // namespace vorlan::base
