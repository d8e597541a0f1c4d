#include "src/manager/storage_budget.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "src/base/metrics.h"
#include "src/manager/budget_monitor.h"
#include "tests/support/testing.h"

extern char** environ;

namespace vorlan::manager {
namespace {

constexpr std::string_view kCleanup = "codebase_snapshot.client.storage_budget.cleanup";
constexpr std::string_view kExceeded =
    "codebase_snapshot.client.storage_budget.operational_exceeded";
constexpr std::string_view kCheckError = "codebase_snapshot.client.storage_budget.check_error";
constexpr std::string_view kUsageRatio = "codebase_snapshot.client.storage_budget.usage_ratio";

class StorageBudgetTest : public ::testing::Test {
 protected:
  base::metrics::ScopedTestRecorder recorder_;
};

// A file of `size` bytes that takes no space: the budget counts lengths, not blocks.
void sparse_file(const std::string& path, uint64_t size) {
  testing::write_file(path, "");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

// A statfs whose figures are given in bytes (fragment size 1); a call whose figures are absent
// fails.
StatfsCall fake_statfs(std::optional<uint64_t> total, std::optional<uint64_t> available) {
  auto calls = std::make_shared<int>(0);
  return [=](const std::string&) -> std::optional<StatfsFigures> {
    // The first call reads the total, the second the available space.
    const std::optional<uint64_t> bytes = (*calls)++ % 2 == 0 ? total : available;
    if (!bytes) return std::nullopt;
    return StatfsFigures{
        .blocks = total.value_or(0), .bavail = available.value_or(0), .bsize = 4096, .frsize = 1};
  };
}

// The storage root with its three directories, holding `used` bytes in all.
void fill_storage(const std::string& root, uint64_t used) {
  testing::make_dirs(root + "/roots");
  testing::make_dirs(root + "/stores");
  sparse_file(root + "/codebases/u/pack", used);
}

bool storage_present(const std::string& root) {
  return std::filesystem::exists(root + "/codebases") && std::filesystem::exists(root + "/roots") &&
         std::filesystem::exists(root + "/stores");
}

// The edge cases of the two limits, measured on a real tree with faked file-system figures.
TEST_F(StorageBudgetTest, LimitsStatusesAndRatios) {
  constexpr uint64_t G = kGiB;
  const struct {
    const char* name;
    std::optional<uint64_t> total, available;
    uint64_t used;
    uint64_t operational_limit;
    OperationalStatus status;
    bool cleaned;
    std::optional<double> ratio;  // absent: no sample
  } cases[] = {
      {"cap bound, within", 500 * G, 100 * G, 12 * G, 16 * G, OperationalStatus::kWithin, false,
       0.75},
      {"over the operational cap only", 500 * G, 100 * G, 18 * G, 16 * G,
       OperationalStatus::kExceeded, false, 18.0 / 16.0},
      {"percentage bound", 100 * G, 40 * G, 6 * G, 5 * G, OperationalStatus::kExceeded, false, 1.2},
      {"over the clean-up percentage", 100 * G, 40 * G, 11 * G, 5 * G, OperationalStatus::kExceeded,
       true, 11.0 / 5.0},
      {"no headroom: both limits 0", 100 * G, 1 * G, 4 * G, 0, OperationalStatus::kExceeded, true,
       std::nullopt},
      {"used equal to the limit is within", 320 * G, 100 * G, 16 * G, 16 * G,
       OperationalStatus::kWithin, false, 1.0},
      {"available unreadable", 100 * G, std::nullopt, 6 * G, 5 * G, OperationalStatus::kExceeded,
       false, 1.2},
      {"total unreadable", std::nullopt, 40 * G, 6 * G, 0, OperationalStatus::kCheckFailed, false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::metrics::ScopedTestRecorder recorder;
    testing::TempDir dir;
    const std::string root = dir / "storage";
    fill_storage(root, c.used);

    const OperationalBudget budget =
        check_operational_budget(root, fake_statfs(c.total, c.available));
    EXPECT_EQ(budget.status, c.status);
    if (c.status != OperationalStatus::kCheckFailed) {
      EXPECT_EQ(budget.used_bytes, c.used);
      EXPECT_EQ(budget.limit_bytes, c.operational_limit);
      EXPECT_EQ(budget.available_bytes, c.available.value_or(std::numeric_limits<uint64_t>::max()));
    }
    EXPECT_EQ(recorder->counter_total(kCheckError),
              c.status == OperationalStatus::kCheckFailed ? 1u : 0u);
    const std::vector<double> ratios = recorder->histogram_values(kUsageRatio);
    if (c.ratio) {
      ASSERT_EQ(ratios.size(), 1u);
      EXPECT_DOUBLE_EQ(ratios[0], *c.ratio);
    } else {
      EXPECT_TRUE(ratios.empty());
    }

    try_enforce_cleanup_budget(root, fake_statfs(c.total, c.available));
    EXPECT_EQ(storage_present(root), !c.cleaned);
    EXPECT_EQ(recorder->counter_total(kCleanup), c.cleaned ? 1u : 0u);
    EXPECT_TRUE(std::filesystem::exists(root));  // only the three directories go
  }
}

TEST_F(StorageBudgetTest, LimitArithmeticSaturates) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(operational_limit_bytes(kMax, kMax, kMax), kOperationalCapBytes);
  EXPECT_EQ(cleanup_limit_bytes(kMax, kMax, 1), kCleanupCapBytes);
  EXPECT_EQ(cleanup_limit_bytes(0, kMax, 0), 0u);
  // 10 % of 99 bytes truncates toward zero.
  EXPECT_EQ(cleanup_limit_bytes(99, 100 * kGiB, 0), 9u);
  const StatfsFigures no_fragment{.blocks = 10, .bavail = 3, .bsize = 4096, .frsize = 0};
  EXPECT_EQ(no_fragment.total_bytes(), 40960u);
  EXPECT_EQ(no_fragment.available_bytes(), 12288u);
  const StatfsFigures huge{.blocks = kMax / 2, .bavail = kMax / 2, .bsize = 4096, .frsize = 4096};
  EXPECT_EQ(huge.total_bytes(), kMax);
}

// A missing storage root: nothing to clean, and the check is within with all figures zero and a
// ratio of 0.
TEST_F(StorageBudgetTest, MissingRootIsWithin) {
  testing::TempDir dir;
  const std::string root = dir / "none";
  const OperationalBudget budget = check_operational_budget(root, fake_statfs(1, 1));
  EXPECT_EQ(budget.status, OperationalStatus::kWithin);
  EXPECT_EQ(budget.used_bytes, 0u);
  EXPECT_EQ(budget.limit_bytes, 0u);
  EXPECT_EQ(budget.available_bytes, 0u);
  EXPECT_EQ(recorder_->histogram_values(kUsageRatio), std::vector<double>{0.0});
  try_enforce_cleanup_budget(root, fake_statfs(1, 1));
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_EQ(recorder_->counter_total(kCleanup), 0u);
  EXPECT_EQ(compute_dir_size_bytes(root).value_or(99), 0u);
}

// The size is what `find -type f` lists; files and directories reached through links are not
// counted, nor are the links themselves.
TEST_F(StorageBudgetTest, SizeMatchesFindWithoutFollowingLinks) {
  testing::TempDir dir;
  const std::string root = dir / "storage";
  testing::write_file(root + "/a", "12345");
  testing::write_file(root + "/sub/b", std::string(70000, 'x'));
  testing::write_file(root + "/sub/deeper/c", "");
  testing::write_file(root + "/sub/deeper/d", "abc");
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  testing::write_file(dir / "outside/big", std::string(100000, 'y'));
  std::filesystem::create_symlink(dir / "outside/big", root + "/file-link");
  std::filesystem::create_directory_symlink(dir / "outside", root + "/sub/dir-link");

  const testing::RunResult find = testing::run({"find", root, "-type", "f", "-printf", "%s\n"});
  ASSERT_EQ(find.status, 0);
  uint64_t expected = 0;
  std::istringstream sizes(find.out);
  for (uint64_t size = 0; sizes >> size;) expected += size;
  EXPECT_EQ(expected, 5u + 70000u + 3u);
  EXPECT_EQ(compute_dir_size_bytes(root).value_or(0), expected);
  // A regular file as the starting path counts itself.
  EXPECT_EQ(compute_dir_size_bytes(root + "/a").value_or(0), 5u);
}

// The monitor checks once per interval: Within, then two checks over the limit count one
// "operational_exceeded"; a failed check keeps the pause with the status Unmeasured; a check
// back under the limit lifts it. Destroying the monitor ends its thread.
TEST_F(StorageBudgetTest, MonitorFollowsTheChecks) {
  testing::TempDir dir;
  const std::string root = dir / "storage";
  fill_storage(root, kGiB);
  // total 100 GiB, available 40 GiB: the operational limit is 5 GiB.
  struct Figures {
    std::atomic<bool> readable{true};
  };
  auto figures = std::make_shared<Figures>();
  BudgetMonitor::Options options{
      .interval = std::chrono::milliseconds(1),
      .statfs = [figures](const std::string&) -> std::optional<StatfsFigures> {
        if (!figures->readable) return std::nullopt;
        return StatfsFigures{.blocks = 100 * kGiB, .bavail = 40 * kGiB, .bsize = 1, .frsize = 1};
      }};
  auto budget = std::make_shared<StorageBudgetState>(false, BudgetStatus::kWithin);
  auto monitor = std::make_unique<BudgetMonitor>(root, budget, options);
  const std::shared_ptr<const BudgetMonitor::Shared> progress = monitor->progress();
  const auto bound = std::chrono::seconds(60);

  auto next_check = [&] {  // waits for a check that started after the changes made so far
    return progress->wait_for_checks(progress->completed_checks() + 2, bound);
  };
  ASSERT_TRUE(next_check());
  EXPECT_EQ(budget->status(), BudgetStatus::kWithin);

  sparse_file(root + "/codebases/u/pack", 6 * kGiB);
  ASSERT_TRUE(next_check());
  ASSERT_TRUE(next_check());
  EXPECT_EQ(budget->status(), BudgetStatus::kExceeded);
  EXPECT_TRUE(budget->exceeded());
  EXPECT_EQ(recorder_->counter_total(kExceeded), 1u);

  figures->readable = false;
  ASSERT_TRUE(next_check());
  EXPECT_EQ(budget->status(), BudgetStatus::kUnmeasured);
  EXPECT_TRUE(budget->exceeded());
  EXPECT_GE(recorder_->counter_total(kCheckError), 1u);

  figures->readable = true;
  sparse_file(root + "/codebases/u/pack", kGiB);
  ASSERT_TRUE(next_check());
  EXPECT_EQ(budget->status(), BudgetStatus::kWithin);
  EXPECT_FALSE(budget->exceeded());

  monitor.reset();
  EXPECT_TRUE(progress->wait_ended(bound));
}

// Runs `flock -s <path> sh -c 'echo held; exec cat'`: the other process holds the lock shared
// from the line "held" until release() closes its input.
class SharedHolder {
 public:
  explicit SharedHolder(const std::string& path) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string p = path;
    char* argv[] = {const_cast<char*>("flock"),
                    const_cast<char*>("-s"),
                    p.data(),
                    const_cast<char*>("sh"),
                    const_cast<char*>("-c"),
                    const_cast<char*>("echo held; exec cat"),
                    nullptr};
    EXPECT_EQ(::posix_spawnp(&pid_, "flock", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    char line[5] = {};
    EXPECT_EQ(::read(out[0], line, 5), 5);  // blocks until the lock is held
    EXPECT_EQ(std::string_view(line, 5), "held\n");
    ::close(out[0]);
  }
  ~SharedHolder() {
    ::close(input_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
};

// Far over budget the start-up clean-up removes the three directories, and the manager then holds
// the lock shared. While another process holds it shared, nothing is removed.
TEST_F(StorageBudgetTest, CleanupOnlyWhenNoOtherManagerHoldsTheRoot) {
  for (const bool other_manager : {false, true}) {
    SCOPED_TRACE(other_manager ? "another manager" : "alone");
    base::metrics::ScopedTestRecorder recorder;
    testing::TempDir dir;
    const std::string root = dir / "storage";
    fill_storage(root, 4 * kGiB);
    const std::string lock_path = root + "/" + kManagerLockName;
    std::optional<SharedHolder> other;
    if (other_manager) other.emplace(lock_path);

    Result<base::FileLock> held = enter_storage_root(root, fake_statfs(100 * kGiB, kGiB));
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(storage_present(root), other_manager);
    EXPECT_EQ(recorder->counter_total(kCleanup), other_manager ? 0u : 1u);
    // Ours is a shared hold: a second manager may enter, a clean-up may not.
    auto exclusive = base::FileLock::try_acquire(lock_path);
    ASSERT_TRUE(exclusive.has_value());
    EXPECT_FALSE(exclusive->has_value());
    auto shared = base::FileLock::try_acquire(lock_path, base::LockMode::kShared);
    ASSERT_TRUE(shared.has_value());
    EXPECT_TRUE(shared->has_value());
  }
}

// A lock file that cannot be opened skips the clean-up.
TEST_F(StorageBudgetTest, NoLockFileNoCleanup) {
  testing::TempDir dir;
  const std::string root = dir / "storage";
  fill_storage(root, 4 * kGiB);
  // A directory cannot be opened for writing; one with an entry is not removed.
  testing::make_dirs(root + "/" + kManagerLockName + "/in-the-way");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(enter_storage_root(root, fake_statfs(100 * kGiB, kGiB)).has_value());
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(storage_present(root));
  EXPECT_EQ(recorder_->counter_total(kCleanup), 0u);
}

// Something else than a regular file in the lock file's place fails every start alike: the first
// says on standard error which path to remove and what lies there, the next ones say nothing
// more, and once a start takes the lock the same cause is said again. An empty directory holds
// nothing to lose: it goes, and the start takes the lock.
TEST_F(StorageBudgetTest, WhatLiesInTheLockFilesPlaceIsSaidOnce) {
  const struct {
    std::string_view name;
    std::function<void(const std::string&)> make;
    std::string_view what;  // empty: removed, the start goes on
  } cases[] = {
      {"directory with an entry", [](const std::string& p) { testing::make_dirs(p + "/x"); },
       "a directory"},
      {"named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "a named pipe"},
      {"symbolic link",
       [](const std::string& p) { ASSERT_EQ(::symlink((p + ".elsewhere").c_str(), p.c_str()), 0); },
       "a symbolic link"},
      {"empty directory", [](const std::string& p) { testing::make_dirs(p); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string root = dir / "storage";
    testing::make_dirs(root);
    const std::string lock_path = root + "/" + kManagerLockName;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first starts" : "after a start that took the lock");
      c.make(lock_path);
      ::testing::internal::CaptureStderr();
      for (int start = 0; start < 2; ++start) {
        EXPECT_EQ(enter_storage_root(root, fake_statfs(100 * kGiB, kGiB)).has_value(),
                  c.what.empty());
      }
      EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                c.what.empty() ? ""
                               : "vorlan: the storage root cannot be used: unable to lock " +
                                     lock_path + ": " + std::string(c.what) + " is in its place\n");
      EXPECT_FALSE(std::filesystem::exists(lock_path + ".elsewhere"));
      std::filesystem::remove_all(lock_path);
      ASSERT_TRUE(enter_storage_root(root, fake_statfs(100 * kGiB, kGiB)).has_value());
      std::filesystem::remove_all(lock_path);
    }
  }
}

}  // namespace
}  // namespace vorlan::manager
