#include "src/storage/shared_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "src/base/io.h"
#include "src/base/temp_file.h"
#include "src/base/utf8.h"

namespace vorlan::storage {
namespace {

// The whole file, or nothing on any failure.
std::optional<std::string> read_whole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > (1 << 20)) {  // a marker is a few hundred bytes
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(base::IoError::last());
    if (n == 0) {
      return Err(
          base::IoError::custom(base::IoErrorKind::kWriteZero, "failed to write whole buffer"));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::optional<BaselineMarker> SharedRoot::read_baseline_marker() const {
  auto text = read_whole(path_ + "/" + std::string(kMarkerFile));
  if (!text || base::utf8_lossy(*text) != *text) return std::nullopt;
  return BaselineMarker::parse(*text);
}

std::optional<BaselineInfo> SharedRoot::try_adopt_baseline(
    std::string_view ignore_fingerprint) const {
  auto marker = read_baseline_marker();
  if (!marker || marker->ignore_config_hash != ignore_fingerprint) return std::nullopt;
  std::string baseline = path_ + "/" + std::string(kBaselineFile);
  struct stat st;
  if (::stat(baseline.c_str(), &st) != 0) return std::nullopt;
  return BaselineInfo{.path = std::move(baseline), .marker = std::move(*marker)};
}

Result<void> SharedRoot::write_baseline_and_marker(const std::string& index_path,
                                                   uint64_t entry_count,
                                                   std::string_view ignore_fingerprint,
                                                   int64_t index_written_at) const {
  if (auto r = io::atomic_copy(index_path, path_ + "/" + std::string(kBaselineFile)); !r) {
    return Err(r.error());
  }
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) throw std::logic_error("Unexpected system time");
  BaselineMarker marker{
      .root_key = key_,
      .ignore_config_hash = std::string(ignore_fingerprint),
      .index_entry_count = entry_count,
      .published_at = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count(),
      .index_written_at = index_written_at};

  if (auto r = io::create_dir_all(path_); !r) return Err(r.error());
  auto temp = TempFile::create(path_);
  if (!temp) return Err(temp.error());
  VORLAN_TRY(write_all(temp->fd(), marker.to_text()));
  if (auto r = std::move(*temp).persist(path_ + "/" + std::string(kMarkerFile)); !r) {
    return Err(r.error());
  }
  return {};
}

Result<InitLease> InitLease::acquire(const SharedRoot& root) {
  return InitLease(VORLAN_TRY(FileLock::acquire_blocking(root.init_lock_path())));
}

Result<std::optional<MaintenanceLease>> MaintenanceLease::try_acquire(const SharedRoot& root) {
  auto lock = VORLAN_TRY(FileLock::try_acquire(root.maintenance_lock_path()));
  if (!lock) return std::optional<MaintenanceLease>();
  return std::optional<MaintenanceLease>(MaintenanceLease(std::move(*lock)));
}

}  // namespace vorlan::storage
