#include "src/git/refs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "src/base/file_lock.h"
#include "src/base/lock_file.h"
#include "tests/support/bounded_run.h"
#include "tests/support/testing.h"

namespace vorlan::git {
namespace {

// An error and its sources, texts joined by ": ".
std::string chain_of(const base::Cause& first) {
  std::string out = first.message();
  for (base::CausePtr c = first.source(); c; c = c->source()) out += ": " + c->message();
  return out;
}

constexpr std::string_view kHead = "refs/quokka/snapshots/head";
constexpr std::string_view kMessage = "jor-snapshot: update ref";

// A bare repository with two commits; returns their ids (older first).
std::pair<ObjectId, ObjectId> make_repo(const std::string& dir) {
  testing::git(dir, {"init", "-q", "--bare", "."});
  auto commit = [&](std::string parent_args) {
    std::string tree = testing::git(dir, {"mktree"}, "").out;
    tree.pop_back();
    std::vector<std::string> args = {"commit-tree", tree, "-m", "c"};
    if (!parent_args.empty()) {
      args.push_back("-p");
      args.push_back(parent_args);
    }
    std::string id = testing::git(dir, args).out;
    id.pop_back();
    return id;
  };
  std::string a = commit("");
  std::string b = commit(a);
  return {*ObjectId::from_hex(a), *ObjectId::from_hex(b)};
}

std::string git_rev_parse(const std::string& dir, std::string_view name) {
  auto r = testing::git_may_fail(dir, {"rev-parse", "--verify", "-q", std::string(name)});
  if (r.status != 0) return "";
  r.out.pop_back();
  return r.out;
}

// The compare-and-swap outcomes, each checked against what git itself then reads.
TEST(RefStoreTest, CompareAndSwapCases) {
  testing::TempDir tmp;
  auto [a, b] = make_repo(tmp.path());
  const ObjectId c = *ObjectId::from_hex(std::string(40, 'c'));
  struct Step {
    std::string_view what;
    std::optional<ObjectId> expected;
    ObjectId next;
    enum { kOk, kPrecondition, kOther } outcome;
    std::optional<ObjectId> after;  // the reference's value afterwards
  };
  const Step steps[] = {
      {"create", std::nullopt, a, Step::kOk, a},
      {"create when it exists", std::nullopt, b, Step::kPrecondition, a},
      {"mismatch", c, b, Step::kPrecondition, a},
      {"move", a, b, Step::kOk, b},
      {"move again from the old value", a, b, Step::kPrecondition, b},
  };
  RefStore store(tmp.path());
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    auto r = store.update_cas(kHead, s.expected, s.next, kMessage);
    switch (s.outcome) {
      case Step::kOk:
        EXPECT_TRUE(r.has_value()) << r.error().cause->message();
        break;
      case Step::kPrecondition:
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().precondition_failed) << r.error().cause->message();
        break;
      case Step::kOther:
        ASSERT_FALSE(r.has_value());
        EXPECT_FALSE(r.error().precondition_failed);
        break;
    }
    EXPECT_EQ(git_rev_parse(tmp.path(), kHead), s.after ? s.after->hex() : "");
    auto read = store.read(kHead);
    ASSERT_TRUE(read.has_value());
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->id, s.after);
    EXPECT_FALSE(std::filesystem::exists(tmp / (std::string(kHead) + ".lock")));
  }

  // Missing reference with an expected id.
  auto missing = store.update_cas("refs/quokka/snapshots/last-registered", a, b, kMessage);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().precondition_failed);
  EXPECT_EQ(git_rev_parse(tmp.path(), "refs/quokka/snapshots/last-registered"), "");

  // A lock held by someone else: not a precondition failure, the lock file stays theirs.
  auto holder = base::FileLock::try_acquire(tmp / (std::string(kHead) + ".lock"));
  ASSERT_TRUE(holder.has_value() && holder->has_value());
  auto locked = store.update_cas(kHead, b, a, kMessage);
  ASSERT_FALSE(locked.has_value());
  EXPECT_FALSE(locked.error().precondition_failed);
  EXPECT_TRUE(std::filesystem::exists(tmp / (std::string(kHead) + ".lock")));
  EXPECT_EQ(git_rev_parse(tmp.path(), kHead), b.hex());

  // An invalid name touches nothing.
  auto invalid = store.update_cas("refs/quokka/a..b", std::nullopt, a, kMessage);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_FALSE(invalid.error().precondition_failed);
  EXPECT_FALSE(std::filesystem::exists(tmp / "refs/quokka/a..b"));
}

// A move without expectation creates, overwrites and replaces a symbolic reference in place
// (its target untouched), logs where a log exists, and leaves a reference whose lock is held as
// it was; git reads every outcome the same.
TEST(RefStoreTest, UnconditionalUpdateCases) {
  testing::TempDir tmp;
  auto [a, b] = make_repo(tmp.path());
  constexpr std::string_view kMark = "refs/quokka/snapshots/last-registered";
  RefStore store(tmp.path());
  ASSERT_TRUE(store.update_cas(kHead, std::nullopt, a, kMessage).has_value());
  testing::write_file(tmp / ("logs/" + std::string(kMark)), "");
  std::optional<base::FileLock> holder;

  const struct {
    std::string_view what;
    std::function<void()> before;
    ObjectId next;
    bool ok;
    std::string after;  // git's reading of the mark afterwards
  } cases[] = {
      {"create", [] {}, a, true, a.hex()},
      {"same value", [] {}, a, true, a.hex()},
      {"forward", [] {}, b, true, b.hex()},
      {"backward", [] {}, a, true, a.hex()},
      {"symbolic replaced",
       [&] { testing::write_file(tmp / std::string(kMark), "ref: " + std::string(kHead) + "\n"); },
       b, true, b.hex()},
      {"held lock",
       [&] {
         holder = std::move(**base::FileLock::try_acquire(tmp / (std::string(kMark) + ".lock")));
       },
       a, false, b.hex()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    auto r = store.update(kMark, c.next, kMessage);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(git_rev_parse(tmp.path(), kMark), c.after);
    EXPECT_EQ(git_rev_parse(tmp.path(), kHead), a.hex());  // a symbolic target is never followed
  }
  EXPECT_TRUE(std::filesystem::exists(tmp / (std::string(kMark) + ".lock")));  // still theirs
  auto shown = testing::git(tmp.path(), {"log", "-g", "--format=%H %gs", std::string(kMark)});
  EXPECT_EQ(shown.out, b.hex() + " jor-snapshot: update ref\n" + a.hex() +
                           " jor-snapshot: update ref\n" + b.hex() + " jor-snapshot: update ref\n" +
                           a.hex() + " jor-snapshot: update ref\n" + a.hex() +
                           " jor-snapshot: update ref\n");
  auto invalid = store.update("refs/quokka/a..b", a, kMessage);
  EXPECT_FALSE(invalid.has_value());
}

// A lock file that no live process holds, left by a writer that died in its move, is taken over
// once it has lain unchanged a while, and the move lands; one that a live process holds under
// flock, or one just written without flock (as git writes its own), fails the move and stays.
// Both moves alike.
TEST(RefStoreTest, LockLeftByADeadWriterIsTakenOver) {
  enum class Left { kPlainFile, kWriterKilledMidMove, kHeldByALiveProcess };
  constexpr int64_t kMinute = 60;
  const struct {
    std::string_view what;
    Left left;
    int64_t changed_ago;  // seconds before now; negative: ahead of the clock
    bool conditional;
    bool taken;
  } cases[] = {
      {"plain file, compare-and-swap", Left::kPlainFile, kMinute, true, true},
      {"plain file, unconditional", Left::kPlainFile, kMinute, false, true},
      {"writer killed mid-move, compare-and-swap", Left::kWriterKilledMidMove, kMinute, true, true},
      {"writer killed mid-move, unconditional", Left::kWriterKilledMidMove, kMinute, false, true},
      {"held, compare-and-swap", Left::kHeldByALiveProcess, kMinute, true, false},
      {"held, unconditional", Left::kHeldByALiveProcess, kMinute, false, false},
      {"just written without flock, compare-and-swap", Left::kPlainFile, 0, true, false},
      {"just written without flock, unconditional", Left::kPlainFile, 0, false, false},
      {"written without flock ahead of the clock", Left::kPlainFile, -kMinute, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir tmp;
    auto [a, b] = make_repo(tmp.path());
    RefStore store(tmp.path());
    ASSERT_TRUE(store.update_cas(kHead, std::nullopt, a, kMessage).has_value());
    const std::string lock_path = tmp / (std::string(kHead) + ".lock");
    std::optional<base::FileLock> holder;
    switch (c.left) {
      case Left::kPlainFile:
        testing::write_file(lock_path, "");
        break;
      case Left::kWriterKilledMidMove: {
        // The writer dies with its lock file created, held and written, as a kill leaves it.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          auto lock = base::LockFile::create(tmp / std::string(kHead));
          if (!lock || !lock->write(b.hex() + "\n")) ::_exit(1);
          ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_EQ(testing::read_file(lock_path), b.hex() + "\n");
        break;
      }
      case Left::kHeldByALiveProcess:
        holder = std::move(**base::FileLock::try_acquire(lock_path));
        break;
    }
    if (c.changed_ago != 0) {
      const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                        {.tv_sec = ::time(nullptr) - c.changed_ago, .tv_nsec = 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, lock_path.c_str(), times, 0), 0);
    }
    std::string error;
    if (c.conditional) {
      auto r = store.update_cas(kHead, a, b, kMessage);
      if (!r) {
        EXPECT_FALSE(r.error().precondition_failed);
        error = chain_of(*r.error().cause);
      }
    } else {
      auto r = store.update(kHead, b, kMessage);
      if (!r) error = chain_of(*r.error());
    }
    if (!c.taken) {
      EXPECT_NE(error.find(".lock: another process holds the reference lock"), std::string::npos)
          << error;
    } else {
      EXPECT_EQ(error, "");
    }
    EXPECT_EQ(git_rev_parse(tmp.path(), kHead), c.taken ? b.hex() : a.hex());
    EXPECT_EQ(std::filesystem::exists(lock_path), !c.taken);
  }
}

// References packed by git are read from packed-refs; a loose file wins over a packed line, and
// a rewritten packed-refs is noticed.
TEST(RefStoreTest, ReadsPackedRefsAndNoticesChanges) {
  testing::TempDir tmp;
  auto [a, b] = make_repo(tmp.path());
  RefStore store(tmp.path());
  ASSERT_TRUE(store.update_cas(kHead, std::nullopt, a, kMessage).has_value());
  // An annotated tag gives packed-refs a peeled line after its own.
  testing::git(tmp.path(), {"tag", "-a", "-m", "t", "v1", a.hex()});
  testing::git(tmp.path(), {"pack-refs", "--all"});
  ASSERT_FALSE(std::filesystem::exists(tmp / std::string(kHead)));
  ASSERT_NE(testing::read_file(tmp / "packed-refs").find("\n^" + a.hex() + "\n"),
            std::string::npos);
  auto read = store.read(kHead);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->id, a);
  read = store.read("refs/tags/v1");
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->id->hex(), git_rev_parse(tmp.path(), "refs/tags/v1")) << "the tag, not peeled";

  // A move of a packed reference compares against the packed value.
  EXPECT_FALSE(store.update_cas(kHead, std::nullopt, b, kMessage).has_value());
  ASSERT_TRUE(store.update_cas(kHead, a, b, kMessage).has_value());
  EXPECT_EQ(git_rev_parse(tmp.path(), kHead), b.hex());

  testing::git(tmp.path(), {"update-ref", "refs/quokka/other", a.hex()});
  testing::git(tmp.path(), {"pack-refs", "--all"});
  read = store.read("refs/quokka/other");
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->id, a);
  read = store.read("refs/quokka/never");
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
}

// Corrupt files and invalid names are errors, never a silent "missing".
TEST(RefStoreTest, CorruptFilesAreErrors) {
  const struct {
    std::string_view what;
    std::string file, bytes;
    std::string name;
  } cases[] = {
      {"garbage reference file", "refs/quokka/snapshots/head", "garbage\n", std::string(kHead)},
      {"short id", "refs/quokka/snapshots/head", "abc123\n", std::string(kHead)},
      {"packed-refs garbage", "packed-refs", "# pack-refs with: peeled \nnot a line\n",
       std::string(kHead)},
      {"packed-refs unterminated", "packed-refs",
       std::string(40, 'a') + " refs/quokka/snapshots/head", std::string(kHead)},
      {"stray peeled line", "packed-refs", "^" + std::string(40, 'a') + "\n", std::string(kHead)},
      {"invalid name", "", "", "refs/quokka/a..b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir tmp;
    make_repo(tmp.path());
    if (!c.file.empty()) testing::write_file(tmp / c.file, c.bytes);
    RefStore store(tmp.path());
    auto read = store.read(c.name);
    ASSERT_FALSE(read.has_value());
    EXPECT_FALSE(read.error()->message().empty());
    // A move fails too, as something other than a precondition, and leaves the file alone.
    auto move = store.update_cas(c.name, std::nullopt, ObjectId::empty_tree(), kMessage);
    ASSERT_FALSE(move.has_value());
    EXPECT_FALSE(move.error().precondition_failed);
    if (!c.file.empty()) {
      EXPECT_EQ(testing::read_file(tmp / c.file), c.bytes);
    }
  }
}

// Files planted in a Git directory in place of references: none makes a read wait for a writer
// or read gigabytes; each ends at once in an error that names the file.
TEST(RefStoreTest, PlantedFilesEndAtOnce) {
  constexpr off_t kTwoGiB = off_t{2} << 30;
  const std::string id = std::string(40, 'a');
  const struct {
    std::string_view what;
    std::string file;
    std::function<void(const std::string&)> plant;
    std::string error;  // the error chain
  } cases[] = {
      {"named pipe as packed-refs", "packed-refs",
       [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "packed-refs: not a regular file"},
      {"named pipe as a reference", std::string(kHead),
       [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "head: not a regular file"},
      {"link to /dev/zero as packed-refs", "packed-refs",
       [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       "packed-refs: Too many levels of symbolic links"},
      {"2 GiB sparse reference", std::string(kHead),
       [&](const std::string& p) {
         testing::write_file(p, id + "\n");
         ASSERT_EQ(::truncate(p.c_str(), kTwoGiB), 0);
       },
       "head: reference file larger than 64 KiB"},
      {"2 GiB sparse packed-refs", "packed-refs",
       [&](const std::string& p) {
         testing::write_file(p, id + " refs/heads/main\n");
         ASSERT_EQ(::truncate(p.c_str(), kTwoGiB), 0);
       },
       "packed-refs is corrupt at line 2: not a reference line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir tmp;
    make_repo(tmp.path());
    testing::make_dirs(tmp / "refs/quokka/snapshots");
    c.plant(tmp / c.file);
    const testing::BoundedRun run = testing::run_bounded([&] {
      RefStore store(tmp.path());
      auto read = store.read(kHead);
      return read ? std::string("read") : chain_of(*read.error());
    });
    ASSERT_TRUE(run.ended) << run.outcome;
    EXPECT_NE(run.outcome.find(c.error), std::string::npos) << run.outcome;
    EXPECT_LT(run.peak_growth, uint64_t{16} << 20);
  }
}

// The log gets one line per move where it exists, and no log is ever created.
TEST(RefStoreTest, AppendsToExistingReflogOnly) {
  testing::TempDir tmp;
  auto [a, b] = make_repo(tmp.path());
  RefStore store(tmp.path());
  ASSERT_TRUE(store.update_cas(kHead, std::nullopt, a, kMessage).has_value());
  EXPECT_FALSE(std::filesystem::exists(tmp / ("logs/" + std::string(kHead))));

  testing::write_file(tmp / ("logs/" + std::string(kHead)), "");
  ASSERT_TRUE(store.update_cas(kHead, a, b, kMessage).has_value());
  std::string log = testing::read_file(tmp / ("logs/" + std::string(kHead)));
  EXPECT_TRUE(log.starts_with(a.hex() + " " + b.hex() + " ")) << log;
  EXPECT_TRUE(log.ends_with(" +0000\tjor-snapshot: update ref\n")) << log;
  auto shown = testing::git(tmp.path(), {"log", "-g", "--format=%H %gs", std::string(kHead)});
  EXPECT_EQ(shown.out, b.hex() + " jor-snapshot: update ref\n");
  testing::git(tmp.path(), {"fsck", "--strict", "--no-dangling"});
}

}  // namespace
}  // namespace vorlan::git
