#include "src/storage/damaged_pack_removal.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "src/base/unique_fd.h"

namespace vorlan::storage {
namespace {

std::atomic<uint64_t> g_aside_count{0};

// How taking one file of the pack aside ended.
enum class Taken {
  kGone,      // the file found damaged is no longer at its name
  kReplaced,  // another file has the name: the pack was put in place anew
  kFailed,    // it could not be moved or removed
};

// Puts `aside` back at `path` unless a file took that name meanwhile: that is another copy of the
// same pack, and the one taken aside is dropped.
void put_back(const std::string& aside, const std::string& path) {
  if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno == EINVAL || errno == ENOSYS) {
    // A file system without the flag: a hard link is as atomic, and refuses a name taken too.
    if (::link(aside.c_str(), path.c_str()) == 0 || errno == EEXIST) (void)::unlink(aside.c_str());
    return;
  }
  if (errno == EEXIST) (void)::unlink(aside.c_str());
}

Taken take_aside(const std::string& pack_dir, const std::string& path,
                 const PackReader::FileStamp& stamp) {
  // No ".idx" or ".pack" ending, so no reader lists it; ".tmp" so that the next open removes it.
  const std::string aside = fmt::format("{}/.tmp-damaged-{}-{}", pack_dir, ::getpid(),
                                        g_aside_count.fetch_add(1, std::memory_order_relaxed));
  // Held under flock while it lies aside, as every temporary file of ours is: the clean-up of
  // another process's open removes only temporary files no one holds, and this one may be a
  // whole pack another writer put at the name, to be put back.
  const base::UniqueFd held(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!held) return errno == ENOENT ? Taken::kGone : Taken::kFailed;
  if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) return Taken::kFailed;
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    return errno == ENOENT ? Taken::kGone : Taken::kFailed;
  }
  if (PackReader::FileStamp::of(aside) == stamp) {
    if (::unlink(aside.c_str()) == 0 || errno == ENOENT) return Taken::kGone;
    put_back(aside, path);
    return Taken::kFailed;
  }
  put_back(aside, path);
  return Taken::kReplaced;
}

}  // namespace

bool remove_damaged_pack(const std::string& pack_dir, const std::string& name,
                         const PackReader::FileStamp& index, const PackReader::FileStamp& data) {
  const std::string stem = pack_dir + "/" + name;
  // A new index means a new pack in place: its data file, renamed before it, is left alone too.
  if (take_aside(pack_dir, stem + ".idx", index) != Taken::kGone) return false;
  return take_aside(pack_dir, stem + ".pack", data) == Taken::kGone;
}

}  // namespace vorlan::storage
