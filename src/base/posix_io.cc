/*
 * Loops around single POSIX calls turn partial transfers into whole ones. The writers advance a
 * pointer and shrink the remaining size until nothing is left, and the full readers repeat the
 * single-call readers until the buffer is full or a call returns 0. An error ends the loop at
 * once, and the bytes moved before it are not reported. read_to_end grows a string as it goes and
 * trusts only a zero read, not the size from fstat, as the end of the data.
 */
#include "src/base/posix_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace vorlan::base {
namespace {

IoError write_zero() {
  return IoError::custom(IoErrorKind::kWriteZero, "failed to write whole buffer");
}

// pread and pwrite take a signed offset; past its range there is nothing to read.
constexpr uint64_t kMaxOffset = static_cast<uint64_t>(INT64_MAX);

}  // namespace

Result<void, IoError> write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = retry_on_eintr([&] { return ::write(fd, p, size); });
    if (n < 0) return Err(IoError::last());
    // A zero count sets no errno and leaves `size` unchanged, so without this exit the loop could
    // spin for ever.
    if (n == 0) return Err(write_zero());
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Result<void, IoError> pwrite_all(int fd, const void* data, size_t size, uint64_t offset) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // Checked on every round because `offset` moves with the data: a transfer may start in range
    // and leave it later.
    if (offset > kMaxOffset) return Err(IoError::from_errno(EFBIG));
    const ssize_t n =
        retry_on_eintr([&] { return ::pwrite(fd, p, size, static_cast<off_t>(offset)); });
    if (n < 0) return Err(IoError::last());
    if (n == 0) return Err(write_zero());
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

Result<size_t, IoError> read_some(int fd, void* data, size_t size) {
  const ssize_t n = retry_on_eintr([&] { return ::read(fd, data, size); });
  if (n < 0) return Err(IoError::last());
  return static_cast<size_t>(n);
}

Result<size_t, IoError> pread_some(int fd, void* data, size_t size, uint64_t offset) {
  // A larger offset would turn negative in the cast to off_t and make pread fail; it counts as the
  // end of the file instead.
  if (offset > kMaxOffset) return size_t{0};
  const ssize_t n =
      retry_on_eintr([&] { return ::pread(fd, data, size, static_cast<off_t>(offset)); });
  if (n < 0) return Err(IoError::last());
  return static_cast<size_t>(n);
}

Result<size_t, IoError> read_full(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    const size_t n = VORLAN_TRY(read_some(fd, p + done, size - done));
    if (n == 0) break;
    done += n;
  }
  return done;
}

Result<size_t, IoError> pread_full(int fd, void* data, size_t size, uint64_t offset) {
  char* p = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    const size_t n = VORLAN_TRY(pread_some(fd, p + done, size - done, offset + done));
    if (n == 0) break;
    done += n;
  }
  return done;
}

Result<bool, IoError> read_to_end(int fd, std::string& out, size_t limit) {
  const size_t start = out.size();
  // A regular file is usually read in one call: room for its size and one byte to see the end.
  size_t room = 8192;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // Capping at 1 GiB keeps a huge claimed size from forcing a huge first allocation. A file of
    // 100,000 bytes with a limit of 99,999 gets room for 100,000, just enough to show the excess.
    const uint64_t bound = std::min<uint64_t>(limit, uint64_t{1} << 30);
    room = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), bound)) + 1;
  }
  out.resize(start + room);
  size_t used = start;
  for (;;) {
    if (used - start > limit) {
      out.resize(used);
      return false;
    }
    if (used == out.size()) {
      // Doubling, but never past one byte more than the bound: a file that grows while it is
      // read does not make the buffer exceed it.
      const size_t read_so_far = used - start;
      // The limit check above has passed, so the cap exceeds what was read and the buffer gains at
      // least one byte; a zero-length read would look like the end of the file. SIZE_MAX is kept
      // as it is because adding 1 would wrap to 0.
      const size_t cap = limit == SIZE_MAX ? SIZE_MAX : limit + 1;
      out.resize(start + std::min(read_so_far + std::max<size_t>(read_so_far, 8192), cap));
    }
    auto n = read_some(fd, out.data() + used, out.size() - used);
    if (!n) {
      // A failed read gives the caller back its original content, without the part read so far.
      out.resize(start);
      return Err(n.error());
    }
    if (*n == 0) break;
    used += *n;
  }
  out.resize(used);
  return true;
}

}  // namespace vorlan::base
