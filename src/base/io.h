// File utilities of the engine that keep no state between calls; any thread may call them.
//
// atomic_copy replaces a file by a copy of another so that no reader ever sees a half-written
// target: the copy goes to a temporary file beside the target, which is then renamed over it.
// mtime_secs gives a file's modification time in whole seconds, for the racy-clean bound of an
// index file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "src/base/io_error.h"
#include "src/base/result.h"

namespace vorlan::base::io {

// Copies the bytes and permission bits (not owner, group or times) of `source` over `target`:
// creates the target's parent directories as needed, copies into a TempFile in the parent and
// renames it over the target. A symbolic link as source is followed; anything but a regular
// file is refused with kInvalidInput. On failure no temporary file remains and the target is as
// it was (parent directories already created stay). Nothing is synced to stable storage.
Result<void, IoError> atomic_copy(const std::string& source, const std::string& target);

// The modification time of `path` (symbolic links followed) in whole seconds since the epoch,
// or nothing when the file cannot be examined, the time is invalid or before the epoch, or the
// seconds do not fit in 32 bits.
std::optional<uint32_t> mtime_secs(const std::string& path);

// Creates `path` and its missing ancestors (mode 0777 before the umask); existing directories
// are fine. An empty path is the current directory.
Result<void, IoError> create_dir_all(const std::string& path);

}  // namespace vorlan::base::io

namespace vorlan {
namespace io = base::io;
}  // namespace vorlan
