#include "src/base/temp_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "src/base/file_lock.h"

namespace vorlan::base {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kNameLength = 6;
// Clashes of 62^6 names are rare; a directory full of our temporaries is a fault, not bad luck.
constexpr int kMaxAttempts = 256;

// Six characters drawn uniformly from kAlphabet with the kernel's random source.
std::string random_suffix() {
  std::string out;
  while (static_cast<int>(out.size()) < kNameLength) {
    uint8_t buf[16];
    ssize_t n = ::getrandom(buf, sizeof buf, 0);
    if (n <= 0) continue;  // EINTR; getrandom(0) never fails otherwise once the pool is ready
    for (ssize_t i = 0; i < n && static_cast<int>(out.size()) < kNameLength; ++i) {
      if (buf[i] >= 248) continue;  // 248 = 4 * 62: reject to stay uniform
      out.push_back(kAlphabet[buf[i] % kAlphabet.size()]);
    }
  }
  return out;
}

}  // namespace

Result<TempFile, IoError> TempFile::create(const std::string& dir) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    std::string path = dir.empty() ? std::string() : dir + "/";
    path += ".tmp";
    path += random_suffix();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST || errno == EINTR) continue;
      return Err(IoError::last());
    }
    TempFile file(fd, std::move(path));
    auto held = hold_created_file(fd, file.path_);
    if (!held) return Err(std::move(held).error());
    if (*held) return file;
    // A clean-up took it for a dead writer's before the lock: draw another name, and leave the
    // path, no longer ours, alone.
    file.path_.clear();
  }
  return Err(IoError::custom(IoErrorKind::kAlreadyExists, "too many temporary files exist"));
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() {
  // Removed before the descriptor closes, while the flock still marks the file as ours.
  if (!path_.empty()) ::unlink(std::exchange(path_, {}).c_str());
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<void, IoError> TempFile::persist(const std::string& target) && {
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    IoError error = IoError::last();
    discard();
    return Err(std::move(error));
  }
  path_.clear();
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  return {};
}

}  // namespace vorlan::base
