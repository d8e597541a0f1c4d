#include "src/manager/storage_budget.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "src/base/in_its_place.h"
#include "src/base/metrics.h"
#include "src/base/said_once.h"

namespace vorlan::manager {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr std::string_view kCleanupMetric = "codebase_snapshot.client.storage_budget.cleanup";
constexpr std::string_view kCheckErrorMetric =
    "codebase_snapshot.client.storage_budget.check_error";
constexpr std::string_view kUsageRatioMetric =
    "codebase_snapshot.client.storage_budget.usage_ratio";

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }
uint64_t saturating_sub(uint64_t a, uint64_t b) { return a < b ? 0 : a - b; }
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? kMax : product;
}

// total × fraction in double precision, truncated toward zero into 0 … 2^64−1.
uint64_t percentage_term(uint64_t total, double fraction) {
  const double value = static_cast<double>(total) * fraction;
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551616.0) return kMax;
  return static_cast<uint64_t>(value);
}

uint64_t limit(uint64_t total, uint64_t available, uint64_t used, double fraction, uint64_t cap) {
  const uint64_t headroom = saturating_sub(saturating_add(available, used), kHeadroomReserveBytes);
  return std::min({percentage_term(total, fraction), headroom, cap});
}

// Whether `path` exists, following links; an error other than "not found" is a failed test.
Result<bool, base::IoError> exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Err(base::IoError::last());
}

// Adds the regular files below the open directory `fd` (which it closes) to `total`.
void add_directory(int fd, uint64_t& total) {
  std::vector<int> pending{fd};
  while (!pending.empty()) {
    const int dir_fd = pending.back();
    pending.pop_back();
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
      ::close(dir_fd);
      continue;
    }
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (entry->d_type == DT_DIR) {
        const int child =
            ::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) pending.push_back(child);
        continue;
      }
      if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
      struct stat st {};
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        total = saturating_add(total, static_cast<uint64_t>(st.st_size));
      } else if (S_ISDIR(st.st_mode)) {
        const int child =
            ::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) pending.push_back(child);
      }
    }
    ::closedir(dir);
  }
}

// The figures the two limits need; absent when the total cannot be read or the size not walked.
struct Measurement {
  uint64_t total = 0;
  uint64_t available = 0;
  uint64_t used = 0;
};

std::optional<Measurement> measure(const std::string& root, const StatfsCall& statfs) {
  const std::optional<StatfsFigures> first = statfs(root);
  if (!first) return std::nullopt;
  Measurement m;
  m.total = first->total_bytes();
  const std::optional<StatfsFigures> second = statfs(root);
  m.available = second ? second->available_bytes() : kMax;
  Result<uint64_t, base::IoError> used = compute_dir_size_bytes(root);
  if (!used) return std::nullopt;
  m.used = *used;
  return m;
}

}  // namespace

StorageBudgetState::StorageBudgetState(bool exceeded, BudgetStatus status)
    : exceeded_(std::make_shared<std::atomic<bool>>(exceeded)), status_(status) {}

void StorageBudgetState::set_status(BudgetStatus status) {
  if (status == BudgetStatus::kWithin) exceeded_->store(false, std::memory_order_relaxed);
  if (status == BudgetStatus::kExceeded) exceeded_->store(true, std::memory_order_relaxed);
  status_.store(status, std::memory_order_relaxed);
}

uint64_t StatfsFigures::total_bytes() const {
  return saturating_mul(blocks, frsize != 0 ? frsize : bsize);
}

uint64_t StatfsFigures::available_bytes() const {
  return saturating_mul(bavail, frsize != 0 ? frsize : bsize);
}

std::optional<StatfsFigures> real_statfs(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return std::nullopt;
  return StatfsFigures{.blocks = static_cast<uint64_t>(fs.f_blocks),
                       .bavail = static_cast<uint64_t>(fs.f_bavail),
                       .bsize = static_cast<uint64_t>(fs.f_bsize),
                       .frsize = static_cast<uint64_t>(fs.f_frsize)};
}

Result<uint64_t, base::IoError> compute_dir_size_bytes(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return uint64_t{0};
    return Err(base::IoError::last());
  }
  if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return uint64_t{0};
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return uint64_t{0};
    return Err(base::IoError::last());
  }
  uint64_t total = 0;
  add_directory(fd, total);
  return total;
}

uint64_t cleanup_limit_bytes(uint64_t total, uint64_t available, uint64_t used) {
  return limit(total, available, used, 0.1, kCleanupCapBytes);
}

uint64_t operational_limit_bytes(uint64_t total, uint64_t available, uint64_t used) {
  return limit(total, available, used, 0.05, kOperationalCapBytes);
}

void try_enforce_cleanup_budget(const std::string& root, const StatfsCall& statfs) {
  const Result<bool, base::IoError> present = exists(root);
  if (!present || !*present) return;
  const std::optional<Measurement> m = measure(root, statfs);
  if (!m) return;
  if (m->used <= cleanup_limit_bytes(m->total, m->available, m->used)) return;
  for (const char* name : {"codebases", "roots", "stores"}) {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(root) / name, ignored);
  }
  base::metrics::counter(kCleanupMetric);
}

OperationalBudget check_operational_budget(const std::string& root, const StatfsCall& statfs) {
  const Result<bool, base::IoError> present = exists(root);
  if (!present) {
    base::metrics::counter(kCheckErrorMetric);
    return OperationalBudget{.status = OperationalStatus::kCheckFailed};
  }
  if (!*present) {
    base::metrics::histogram(kUsageRatioMetric, 0.0);
    return OperationalBudget{.status = OperationalStatus::kWithin};
  }
  const std::optional<Measurement> m = measure(root, statfs);
  if (!m) {
    base::metrics::counter(kCheckErrorMetric);
    return OperationalBudget{.status = OperationalStatus::kCheckFailed};
  }
  OperationalBudget budget{
      .used_bytes = m->used,
      .limit_bytes = operational_limit_bytes(m->total, m->available, m->used),
      .available_bytes = m->available,
  };
  budget.status = budget.used_bytes > budget.limit_bytes ? OperationalStatus::kExceeded
                                                         : OperationalStatus::kWithin;
  if (budget.limit_bytes > 0) {
    base::metrics::histogram(kUsageRatioMetric, static_cast<double>(budget.used_bytes) /
                                                    static_cast<double>(budget.limit_bytes));
  } else if (budget.used_bytes == 0) {
    base::metrics::histogram(kUsageRatioMetric, 0.0);
  }
  return budget;
}

Result<base::FileLock> enter_storage_root(const std::string& root, const StatfsCall& statfs) {
  const std::string lock_path = (std::filesystem::path(root) / kManagerLockName).string();
  auto sole = base::FileLock::try_acquire(lock_path);
  // Only this program makes the lock file, and never removes it; none makes a directory there (a
  // person, a backup or a sync client did). An empty one holds nothing to lose: it goes, and the
  // file is made in its place. Anything else stays and fails every start until it is removed; the
  // first of them says what to remove. So does a regular file this user may not open for writing
  // (another user's, or one whose mode forbids it).
  if (!sole && base::what_lies_at(lock_path) == "a directory" && ::rmdir(lock_path.c_str()) == 0) {
    sole = base::FileLock::try_acquire(lock_path);
  }
  if (!sole) {
    if (std::optional<std::string> what =
            base::what_is_in_the_way(lock_path, /*for_writing=*/true)) {
      base::say_once(
          lock_path,
          fmt::format("vorlan: the storage root cannot be used: {}\n",
                      base::InItsPlace("unable to lock " + lock_path, lock_path, *what).message()));
    }
    return Err(std::move(sole).error());
  }
  base::forget_said(lock_path);
  // Held by another manager: its storage is in use, so nothing is cleaned up.
  if (*sole) try_enforce_cleanup_budget(root, statfs);
  sole->reset();
  // Waits while another process cleans up; nothing of ours is open yet.
  return base::FileLock::acquire_blocking(lock_path, base::LockMode::kShared);
}

}  // namespace vorlan::manager
