#include "src/base/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "src/base/temp_file.h"
#include "src/base/unique_fd.h"
#include "src/base/utf8.h"

namespace vorlan::base::io {
namespace {

// The directory that holds `path`'s last component: "" for a bare name (the current
// directory), nothing for "/" or an empty path. Trailing slashes do not make a component.
std::optional<std::string> parent_dir(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return std::nullopt;
  const size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return std::string();
  size_t parent_end = slash;
  while (parent_end > 0 && path[parent_end - 1] == '/') --parent_end;
  if (parent_end == 0) return std::string("/");
  return path.substr(0, parent_end);
}

Result<void, IoError> write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(IoError::last());
    }
    if (n == 0) {
      return Err(IoError::custom(IoErrorKind::kWriteZero, "failed to write whole buffer"));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Result<void, IoError> copy_with_buffer(int in, int out) {
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(IoError::last());
    }
    if (n == 0) return {};
    VORLAN_TRY(write_all(out, buf, static_cast<size_t>(n)));
  }
}

// All bytes of `in` to `out`: in the kernel where the file systems allow it, else through a
// buffer. A first kernel copy of zero bytes also falls back, since some files (procfs) report
// a size of zero yet have content.
Result<void, IoError> copy_bytes(int in, int out) {
  bool copied_any = false;
  while (true) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n > 0) {
      copied_any = true;
      continue;
    }
    if (n == 0) {
      if (copied_any) return {};
      return copy_with_buffer(in, out);
    }
    if (errno == EINTR) continue;
    const bool unsupported = errno == ENOSYS || errno == EXDEV || errno == EINVAL ||
                             errno == EOPNOTSUPP || errno == EPERM || errno == EBADF;
    if (unsupported && !copied_any) return copy_with_buffer(in, out);
    return Err(IoError::last());
  }
}

// Copies `source` into the existing file at `dest`, giving it the source's permission bits.
Result<void, IoError> copy_file(const std::string& source, const std::string& dest) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused just below.
  const UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) return Err(IoError::last());
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Err(IoError::last());
  if (!S_ISREG(st.st_mode)) {
    return Err(IoError::custom(
        IoErrorKind::kInvalidInput,
        "the source path is neither a regular file nor a symlink to a regular file"));
  }
  if (::fcntl(in.get(), F_SETFL, 0) != 0) return Err(IoError::last());
  const mode_t perm = st.st_mode & 07777;
  const UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm));
  if (out.get() < 0) return Err(IoError::last());
  struct stat out_st {};
  if (::fstat(out.get(), &out_st) != 0) return Err(IoError::last());
  if (S_ISREG(out_st.st_mode) && ::fchmod(out.get(), perm) != 0) return Err(IoError::last());
  return copy_bytes(in.get(), out.get());
}

}  // namespace

Result<void, IoError> create_dir_all(const std::string& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int first = errno;
  struct stat st {};
  if (first == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  if (first != ENOENT) return Err(IoError::from_errno(first));
  const std::optional<std::string> parent = parent_dir(path);
  if (!parent) return Err(IoError::from_errno(first));
  VORLAN_TRY(create_dir_all(*parent));
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int second = errno;
  // Another thread or process may have created it meanwhile.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return Err(IoError::from_errno(second));
}

Result<void, IoError> atomic_copy(const std::string& source, const std::string& target) {
  const std::optional<std::string> parent = parent_dir(target);
  if (!parent) {
    return Err(IoError::custom(IoErrorKind::kInvalidInput,
                               "path has no parent directory: " + utf8_lossy(target)));
  }
  VORLAN_TRY(create_dir_all(*parent));
  TempFile temp = VORLAN_TRY(TempFile::create(*parent));
  // On failure the TempFile's destructor removes the file.
  VORLAN_TRY(copy_file(source, temp.path()));
  return std::move(temp).persist(target);
}

std::optional<uint32_t> mtime_secs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const struct timespec t = st.st_mtim;
  if (t.tv_nsec < 0 || t.tv_nsec >= 1'000'000'000) return std::nullopt;
  if (t.tv_sec < 0 || t.tv_sec > int64_t{UINT32_MAX}) return std::nullopt;
  return static_cast<uint32_t>(t.tv_sec);
}

}  // namespace vorlan::base::io
