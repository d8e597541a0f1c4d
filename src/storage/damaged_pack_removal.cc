#include "src/storage/damaged_pack_removal.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "src/base/dir_names.h"
#include "src/base/posix_io.h"
#include "src/base/test_pause.h"
#include "src/base/unique_fd.h"
#include "src/git/trailer_sha1.h"
#include "src/storage/pack_check.h"

namespace vorlan::storage {
namespace {

constexpr std::string_view kAsidePrefix = ".aside-";

// Tests of several processes on one pack directory hold a removal at its exposed points, the file
// found damaged locked and not yet renamed, then renamed and not yet checked
// (base::pause_for_tests).
constexpr const char* kPauseVariable = "VORLAN_TEST_PACK_REMOVAL_PAUSE";

// How taking one file of the pack aside ended.
enum class Taken {
  kGone,      // the file found damaged is no longer at its name
  kReplaced,  // another file has the name: the pack was put in place anew
  kWhole,     // the data file found with the damage is a whole pack by its own bytes: it stays
  kFailed,    // it could not be moved or removed
};

// What a data file's own bytes say of it.
enum class DataFile {
  kWhole,    // a pack header, and the checksum of all before its last 20 bytes is those bytes
  kDamaged,  // shorter than a header and a trailer, another header, or another checksum
  kUnread,   // a read failed: nothing is known
};

// The check of a data file by its own bytes alone, which no index can mislead: a pack writer
// ends every pack it writes with the checksum of what it wrote, and no damage a disk, a crash or
// a person makes keeps that true. Reads the whole file: only a removal pays it.
DataFile judge_data_file(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return DataFile::kUnread;
  constexpr uint64_t kHeader = 12, kTrailer = git::ObjectId::kSize;
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size < kHeader + kTrailer) return DataFile::kDamaged;
  std::vector<uint8_t> chunk(256 * 1024);
  git::TrailerSha1 sha;
  uint8_t header[kHeader];
  uint8_t trailer[kTrailer];
  for (uint64_t pos = 0; pos < size - kTrailer;) {
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - kTrailer - pos));
    auto n = base::pread_some(fd, chunk.data(), want, pos);
    if (!n) return DataFile::kUnread;
    if (*n == 0) return DataFile::kDamaged;  // cut short since the stat
    if (pos == 0) {
      if (*n < kHeader) return DataFile::kUnread;
      std::memcpy(header, chunk.data(), kHeader);
    }
    sha.update(chunk.data(), *n);
    pos += *n;
  }
  for (uint64_t got = 0; got < kTrailer;) {
    auto n = base::pread_some(fd, trailer + got, kTrailer - got, size - kTrailer + got);
    if (!n) return DataFile::kUnread;
    if (*n == 0) return DataFile::kDamaged;
    got += *n;
  }
  if (!is_pack_header(header)) return DataFile::kDamaged;
  const git::ObjectId sum = sha.finish();
  return std::memcmp(sum.data(), trailer, kTrailer) == 0 ? DataFile::kWhole : DataFile::kDamaged;
}

// What the aside name tells: the pack file it belongs at, and the stamp of the file found damaged.
struct AsideName {
  std::string_view file_name;
  uint64_t ino = 0, size = 0;
  int64_t mtime_ns = 0;
};

uint64_t random_word() {
  static std::atomic<uint64_t> fallback{0};
  uint64_t word = 0;
  if (::getrandom(&word, sizeof word, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof word)) {
    return word;
  }
  // No entropy to be had: the aside name need only differ from every other one, and a rename
  // that refuses a taken name stands behind that.
  return (static_cast<uint64_t>(::getpid()) << 32) ^ fallback.fetch_add(1) ^
         static_cast<uint64_t>(::time(nullptr));
}

std::string aside_name(std::string_view file_name, const PackReader::FileStamp& stamp) {
  return fmt::format("{}{}.{}.{}.{}.{:016x}", kAsidePrefix, file_name, stamp.ino, stamp.size,
                     static_cast<uint64_t>(stamp.mtime_ns), random_word());
}

std::optional<uint64_t> parse_number(std::string_view text, int base) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<AsideName> parse_aside_name(std::string_view name) {
  if (!name.starts_with(kAsidePrefix)) return std::nullopt;
  name.remove_prefix(kAsidePrefix.size());
  // The four fields after the pack file's name, last first.
  std::string_view fields[4];
  for (std::string_view& field : fields) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    field = name.substr(dot + 1);
    name = name.substr(0, dot);
  }
  const auto ino = parse_number(fields[3], 10), size = parse_number(fields[2], 10),
             mtime = parse_number(fields[1], 10), random = parse_number(fields[0], 16);
  if (!ino || !size || !mtime || !random || name.find('/') != std::string_view::npos ||
      !(name.ends_with(".idx") || name.ends_with(".pack")) || name.starts_with(".")) {
    return std::nullopt;
  }
  return AsideName{
      .file_name = name, .ino = *ino, .size = *size, .mtime_ns = static_cast<int64_t>(*mtime)};
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Puts the aside file `aside` back at `path` unless a file has that name; errno as rename's. A
// file system without the flag gets a hard link, which refuses a taken name as well, then the
// aside name's unlink: a crash between the two leaves both names on one file, which
// settle_pack_aside() undoes.
bool put_back(const std::string& aside, const std::string& path) {
  if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(aside.c_str(), path.c_str()) != 0) return false;
  (void)::unlink(aside.c_str());
  return true;
}

// Renames whatever lies at `path` to the fresh name `aside`; errno as rename's. Without the flag,
// a plain rename: a link and an unlink of `path` would remove by name what took it between the
// two, and the random part of the aside name keeps it from meeting another.
bool move_aside(const std::string& path, const std::string& aside) {
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  return ::rename(path.c_str(), aside.c_str()) == 0;
}

// Whether the open files `a` and `b` hold the same bytes. A read that fails counts as a
// difference: the caller keeps its file then.
bool same_bytes(int a, int b) {
  struct stat sa, sb;
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0 || sa.st_size != sb.st_size) return false;
  if (same_file(sa, sb)) return true;
  const auto size = static_cast<uint64_t>(sa.st_size);
  std::vector<uint8_t> mine(64 * 1024), theirs(64 * 1024);
  for (uint64_t pos = 0; pos < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(mine.size(), size - pos));
    auto x = base::pread_some(a, mine.data(), want, pos);
    auto y = base::pread_some(b, theirs.data(), want, pos);
    if (!x || !y || *x == 0 || *y == 0) return false;
    const size_t both = std::min(*x, *y);
    if (std::memcmp(mine.data(), theirs.data(), both) != 0) return false;
    pos += both;
  }
  return true;
}

Taken take_aside(const std::string& pack_dir, const std::string& file_name,
                 const PackReader::FileStamp& stamp, bool is_data) {
  const std::string path = pack_dir + "/" + file_name;
  const base::UniqueFd held(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!held) return errno == ENOENT ? Taken::kGone : Taken::kFailed;
  if (PackReader::FileStamp::of_fd(held.get()) != stamp) return Taken::kReplaced;
  // Held from before its rename until it is unlinked: a clean-up (settle_pack_aside) leaves a
  // held aside file alone, and only the remover holding it may remove it.
  if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) return Taken::kFailed;
  if (is_data) {
    // A data file is stamped damaged with its pack, whichever of the two files the damage lies
    // in; when it is the index, the data file is a whole pack, and may be the very file another
    // writer of the same pack is putting its index beside (it keeps a whole data file it finds
    // at the name), or a whole copy it put there before its index: it stays.
    switch (judge_data_file(held.get())) {
      case DataFile::kWhole:
        return Taken::kWhole;
      case DataFile::kUnread:
        return Taken::kFailed;
      case DataFile::kDamaged:
        break;
    }
  }
  base::pause_for_tests(kPauseVariable);
  // The name may have been given to a whole copy since the open: whatever lies there goes aside.
  std::string aside;
  for (;;) {
    aside = pack_dir + "/" + aside_name(file_name, stamp);
    if (move_aside(path, aside)) break;
    if (errno == EEXIST) continue;
    return errno == ENOENT ? Taken::kGone : Taken::kFailed;
  }
  base::pause_for_tests(kPauseVariable);
  struct stat locked, moved;
  if (::fstat(held.get(), &locked) == 0 && ::lstat(aside.c_str(), &moved) == 0 &&
      same_file(locked, moved)) {
    if (::unlink(aside.c_str()) == 0 || errno == ENOENT) return Taken::kGone;
    (void)put_back(aside, path);
    return Taken::kFailed;
  }
  // Not the file found damaged: it goes back at once, lock or no lock (a writer that put it at
  // the name may hold it still, and moving a file back never loses it). When another file took
  // the name meanwhile, it is settled as any aside file its remover does not hold; when it is
  // gone, another process's clean-up put it back already.
  if (!put_back(aside, path) && errno == EEXIST) {
    settle_pack_aside(pack_dir, aside.substr(pack_dir.size() + 1));
  }
  return Taken::kReplaced;
}

}  // namespace

bool remove_damaged_pack(const std::string& pack_dir, const std::string& name,
                         const PackReader::FileStamp& index, const PackReader::FileStamp& data) {
  // A new index means a new pack in place: its data file, renamed before it, is left alone too.
  if (take_aside(pack_dir, name + ".idx", index, false) != Taken::kGone) return false;
  const Taken data_file = take_aside(pack_dir, name + ".pack", data, true);
  return data_file == Taken::kGone || data_file == Taken::kWhole;
}

bool is_pack_aside(std::string_view file_name) { return file_name.starts_with(kAsidePrefix); }

void settle_pack_aside(const std::string& pack_dir, std::string_view file_name) {
  const std::optional<AsideName> parsed = parse_aside_name(file_name);
  if (!parsed) return;  // not of our making: left as it lies
  const std::string aside = pack_dir + "/" + std::string(file_name);
  const base::UniqueFd fd(
      ::open(aside.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat held;
  if (!fd || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) return;
  // Held: a live remover's file found damaged, which it removes itself, or another process
  // settling this one.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  // Locked, the file cannot be moved by another settler; the name may have been settled and so
  // freed before the lock was taken, though.
  struct stat named;
  if (::lstat(aside.c_str(), &named) != 0 || !same_file(held, named)) return;
  const PackReader::FileStamp now =
      PackReader::FileStamp::of_fd(fd.get()).value_or(PackReader::FileStamp{});
  if (now.ino == parsed->ino && now.size == parsed->size && now.mtime_ns == parsed->mtime_ns) {
    // The very file found damaged, its remover gone before unlinking it: while it lived it held
    // this inode, so no other file could have had its number when the name was given. A data
    // file goes only when its own bytes are damaged too (a remover checks so before it renames;
    // one of an older version did not).
    const DataFile judged =
        parsed->file_name.ends_with(".pack") ? judge_data_file(fd.get()) : DataFile::kDamaged;
    if (judged == DataFile::kUnread) return;
    if (judged == DataFile::kDamaged) {
      (void)::unlink(aside.c_str());
      return;
    }
  }
  // Another file that was at the pack's name, or a whole data file: a whole copy as far as anyone
  // knows.
  const std::string path = pack_dir + "/" + std::string(parsed->file_name);
  if (put_back(aside, path) || errno != EEXIST) return;
  // Another copy took the name since. This one may go only as a duplicate of it; when the bytes
  // differ, either may be the damaged one, and this one waits for the name to be free again.
  const base::UniqueFd there(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (there && same_bytes(fd.get(), there.get())) (void)::unlink(aside.c_str());
}

void settle_pack_asides(const std::string& pack_dir) {
  std::vector<std::string> aside;
  (void)base::for_each_dir_name(pack_dir.c_str(), [&](std::string_view name) {
    if (is_pack_aside(name)) aside.emplace_back(name);
  });
  for (const std::string& name : aside) settle_pack_aside(pack_dir, name);
}

}  // namespace vorlan::storage
