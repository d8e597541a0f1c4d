#include "src/storage/shared_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "src/base/in_its_place.h"
#include "src/base/io.h"
#include "src/base/posix_io.h"
#include "src/base/temp_file.h"
#include "src/base/unique_fd.h"
#include "src/base/utf8.h"

namespace vorlan::storage {
namespace {

// The whole file, or nothing on any failure or past 1 MiB (a marker is a few hundred bytes).
std::optional<std::string> read_whole(const std::string& path) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  auto complete = base::read_to_end(fd.get(), out, 1 << 20);
  if (!complete || !*complete) return std::nullopt;
  return out;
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
  VORLAN_TRY(base::write_all(temp->fd(), marker.to_text()));
  if (auto r = std::move(*temp).persist(path_ + "/" + std::string(kMarkerFile)); !r) {
    return Err(r.error());
  }
  return {};
}

Result<InitLease> InitLease::acquire(const SharedRoot& root) {
  const std::string path = root.init_lock_path();
  auto lock = FileLock::acquire_blocking(path);
  // Only this program makes the lock file, and never removes it; none makes a directory there (a
  // person, a backup or a sync client did). An empty one holds nothing to lose: it goes, and the
  // file is made in its place. Anything else stays and fails the start until it is removed.
  if (!lock && base::what_lies_at(path) == "a directory" && ::rmdir(path.c_str()) == 0) {
    lock = FileLock::acquire_blocking(path);
  }
  if (!lock) return Err(std::move(lock).error());
  return InitLease(std::move(*lock));
}

Result<std::optional<MaintenanceLease>> MaintenanceLease::try_acquire(const SharedRoot& root) {
  const std::string path = root.maintenance_lock_path();
  auto taken = FileLock::try_acquire(path);
  // As at "init.lock": an empty directory in the file's place holds nothing to lose, and goes.
  if (!taken && base::what_lies_at(path) == "a directory" && ::rmdir(path.c_str()) == 0) {
    taken = FileLock::try_acquire(path);
  }
  auto lock = VORLAN_TRY(std::move(taken));
  if (!lock) return std::optional<MaintenanceLease>();
  return std::optional<MaintenanceLease>(MaintenanceLease(std::move(*lock)));
}

}  // namespace vorlan::storage
