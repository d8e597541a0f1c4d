// The storage budget of the snapshots base directory (the storage root): how many bytes are
// stored under it, the two limits derived from its file system's figures, the start-up clean-up
// when far over budget, the operational check, and the shared state those checks leave behind.
//
// The clean-up limit is the smallest of 10 % of the file system, (available + used − 5 GiB) and
// 20 GiB; the operational limit the smallest of 5 %, the same headroom and 16 GiB. Over the
// operational limit the manager stops growing its storage: no snapshot, repack or change
// forwarding until a later check finds it back under the limit.
//
// Threads: every function may be called from any thread. StorageBudgetState is shared by
// reference count; set_status() is called by one thread at a time (the manager while it is being
// built, then only the monitor thread), its readers read the flag and the status without locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/base/file_lock.h"
#include "src/base/io_error.h"
#include "src/base/result.h"
#include "src/base/snapshotter_config.h"

namespace vorlan::manager {

inline constexpr uint64_t kGiB = 1'073'741'824;
inline constexpr uint64_t kCleanupCapBytes = 20 * kGiB;
inline constexpr uint64_t kOperationalCapBytes = 16 * kGiB;
inline constexpr uint64_t kHeadroomReserveBytes = 5 * kGiB;

// The lock file every manager holds shared for its whole life, so that another process's
// clean-up never removes storage that is in use.
inline constexpr const char* kManagerLockName = "manager.lock";

enum class BudgetStatus : uint8_t { kUnmeasured = 0, kWithin = 1, kExceeded = 2 };

class StorageBudgetState {
 public:
  StorageBudgetState(bool exceeded, BudgetStatus status);

  // Within clears the exceeded flag, Exceeded sets it, Unmeasured leaves it; then the status.
  void set_status(BudgetStatus status);
  BudgetStatus status() const { return status_.load(std::memory_order_relaxed); }
  bool exceeded() const { return exceeded_->load(std::memory_order_relaxed); }
  // The flag itself, handed to every engine and to the drain thread.
  const base::StorageBudgetFlag& exceeded_flag() const { return exceeded_; }

 private:
  base::StorageBudgetFlag exceeded_;
  std::atomic<BudgetStatus> status_;
};

// The figures of one statfs call that the limits use.
struct StatfsFigures {
  uint64_t blocks = 0;  // f_blocks
  uint64_t bavail = 0;  // f_bavail: what unprivileged users may still use
  uint64_t bsize = 0;   // f_bsize
  uint64_t frsize = 0;  // f_frsize; 0 means f_bsize is the fragment size

  uint64_t total_bytes() const;
  uint64_t available_bytes() const;
};

// The statfs call, replaceable in tests; absent when the call fails.
using StatfsCall = std::function<std::optional<StatfsFigures>(const std::string& path)>;
std::optional<StatfsFigures> real_statfs(const std::string& path);

enum class OperationalStatus : uint8_t { kWithin = 0, kExceeded = 1, kCheckFailed = 2 };

// The result of one operational check; with kCheckFailed only `status` means anything.
struct OperationalBudget {
  uint64_t used_bytes = 0;
  uint64_t limit_bytes = 0;
  uint64_t available_bytes = 0;
  OperationalStatus status = OperationalStatus::kCheckFailed;
};

// The bytes of every regular file under `path` (the path itself included), no link followed.
// Unreadable entries below the path are left out; a missing path is 0 bytes.
Result<uint64_t, base::IoError> compute_dir_size_bytes(const std::string& path);

uint64_t cleanup_limit_bytes(uint64_t total, uint64_t available, uint64_t used);
uint64_t operational_limit_bytes(uint64_t total, uint64_t available, uint64_t used);

// The start-up clean-up: over the clean-up limit, removes "codebases", "roots" and "stores" under
// `root` and counts "codebase_snapshot.client.storage_budget.cleanup". Reports nothing.
void try_enforce_cleanup_budget(const std::string& root, const StatfsCall& statfs = real_statfs);

// One operational check; counts "…check_error" when it cannot measure and samples "…usage_ratio"
// when the ratio is finite.
OperationalBudget check_operational_budget(const std::string& root,
                                           const StatfsCall& statfs = real_statfs);

// The manager's start on the storage root: runs the clean-up only when it can take
// "<root>/manager.lock" exclusively without waiting (no other manager uses the root), then waits
// for the lock shared and returns it, to be held for the manager's life. An empty directory in
// the lock file's place is removed first (no program makes one there, and it holds nothing). The
// error of FileLock (Error::Io) when the lock file cannot be opened or locked, anything but a
// regular file in its place among them; the clean-up is then skipped. What lies in the lock
// file's place is said on standard error, once for each cause while it stays
// ("vorlan: the storage root cannot be used: unable to lock {path}: a named pipe is in its
// place"); a start that takes the lock forgets it.
Result<base::FileLock> enter_storage_root(const std::string& root,
                                          const StatfsCall& statfs = real_statfs);

}  // namespace vorlan::manager
