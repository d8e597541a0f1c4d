/*
 * Runs atomic_copy and mtime_secs on real files in temporary directories and then inspects the
 * file system itself: contents, mode bits, and names starting with ".tmp" left beside the target.
 * Most tests walk a table of cases, with SCOPED_TRACE naming the case that failed. One test
 * changes the current directory of the whole process, so these tests cannot share a process with
 * threads that use relative paths.
 */
#include "src/base/io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace vorlan::base::io {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Names starting with ".tmp" in `dir`.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened looks like one without temporaries, so the callers also
  // check that the target or its parent exists.
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).starts_with(".tmp")) out.push_back(e->d_name);
  }
  ::closedir(d);
  return out;
}

// Uses lstat, so a target that had become a symbolic link would fail the S_ISREG check. If lstat
// fails, the zeroed status gives mode 0, which is no file type.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

void write_with_mode(const std::string& path, std::string_view bytes, mode_t mode) {
  // The mode is set after writing: chmod ignores the umask, and a mode such as 0444 would
  // otherwise refuse the write.
  write_file(path, bytes);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The target ends up a regular file with the source's bytes and permission bits, wherever it
// lies, and no temporary file is left beside it.
TEST(AtomicCopyTest, CopiesBytesAndPermissions) {
  // In the last case 70 * 1024 + 3 makes 71683 bytes. If the copy falls back to its 8192-byte
  // buffer, that is eight full blocks (65536 bytes) and a rest of 6147, so a lost or repeated
  // block shows.
  const struct {
    const char* name;
    std::string bytes;
    mode_t mode;
    bool via_symlink;  // the source is a link to the file
    std::string target;
    std::string old_target;  // existing target content, if any
  } cases[] = {
      {"empty file", "", 0640, false, "out/t", ""},
      {"missing parents are created", "abc", 0755, false, "x/y/z/t", ""},
      {"symbolic link is followed", "linked", 0600, true, "out/t", ""},
      {"existing target is replaced", "new", 0444, false, "out/t", "old old old content"},
      {"larger than one buffer", std::string(70 * 1024 + 3, 'q'), 0644, false, "out/t", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_with_mode(dir / "src", c.bytes, c.mode);
    std::string source = dir / "src";
    if (c.via_symlink) {
      // The link text is relative and resolves against the link's own directory, not the current
      // one.
      ASSERT_EQ(::symlink("src", (dir / "link").c_str()), 0);
      source = dir / "link";
    }
    const std::string target = dir / c.target;
    int old_reader = -1;
    if (!c.old_target.empty()) {
      write_with_mode(target, c.old_target, 0666);
      // Opened before the copy, so the descriptor stays with the old file when the rename gives
      // its name to the new one.
      old_reader = ::open(target.c_str(), O_RDONLY);
    }

    ASSERT_TRUE(atomic_copy(source, target).has_value());
    EXPECT_EQ(read_file(target), c.bytes);
    EXPECT_TRUE(S_ISREG(mode_of(target)));
    // The replaced target had 0666 and its source 0444, so this also shows that the old target's
    // mode is not kept.
    EXPECT_EQ(mode_of(target) & 07777, c.mode);
    EXPECT_EQ(read_file(dir / "src"), c.bytes);
    const std::string parent = target.substr(0, target.rfind('/'));
    EXPECT_EQ(temporaries(parent), std::vector<std::string>{});
    if (old_reader >= 0) {  // a reader of the old file still sees it whole
      char buf[64] = {};
      // Had the copy truncated the target in place, this would read the 3 bytes of "new" instead
      // of the 19 old ones. The zeroed 64-byte buffer leaves a terminator after them.
      EXPECT_EQ(::read(old_reader, buf, sizeof buf), static_cast<ssize_t>(c.old_target.size()));
      EXPECT_EQ(std::string(buf), c.old_target);
      ::close(old_reader);
    }
  }
}

// A target given relative to the current directory, without any directory part.
TEST(AtomicCopyTest, BareTargetNameIsInCurrentDirectory) {
  TempDir dir;
  write_file(dir / "src", "bytes");
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // The parent of "copy" is the empty string, which create_dir_all accepts as the current
  // directory.
  const auto r = atomic_copy("src", "copy");
  // Go back before checking the result: a failed ASSERT leaves the test at once, and later tests
  // would start in the wrong directory.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(read_file(dir / "copy"), "bytes");
  EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
}

// Every failure leaves the target as it was and no temporary file behind.
TEST(AtomicCopyTest, FailureLeavesTargetAndNoTemporary) {
  const std::string kNotRegular =
      "the source path is neither a regular file nor a symlink to a regular file";
  // The link to /dev/null supplies a device without mknod, which needs privileges. The missing
  // source has a target whose parents do not exist yet, to show that they are created before the
  // source is opened.
  const struct {
    const char* name;
    std::function<void(const TempDir&)> make_source;  // creates dir / "src"
    std::string target;
    bool target_is_dir;
    std::string want_message;
    IoErrorKind want_kind;
  } cases[] = {
      {"directory", [](const TempDir& d) { testing::make_dirs(d / "src"); }, "out/t", false,
       kNotRegular, IoErrorKind::kInvalidInput},
      {"link to a directory",
       [](const TempDir& d) {
         testing::make_dirs(d / "dir");
         ASSERT_EQ(::symlink("dir", (d / "src").c_str()), 0);
       },
       "out/t", false, kNotRegular, IoErrorKind::kInvalidInput},
      {"named pipe", [](const TempDir& d) { ASSERT_EQ(::mkfifo((d / "src").c_str(), 0600), 0); },
       "out/t", false, kNotRegular, IoErrorKind::kInvalidInput},
      {"device",
       [](const TempDir& d) { ASSERT_EQ(::symlink("/dev/null", (d / "src").c_str()), 0); }, "out/t",
       false, kNotRegular, IoErrorKind::kInvalidInput},
      {"missing source", [](const TempDir&) {}, "new/dir/t", false,
       "No such file or directory (os error 2)", IoErrorKind::kNotFound},
      {"target is a directory", [](const TempDir& d) { write_file(d / "src", "x"); }, "out/t", true,
       "Is a directory (os error 21)", IoErrorKind::kIsADirectory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make_source(dir);
    const std::string target = dir / c.target;
    if (c.target_is_dir) {
      // Here the copy into the temporary file succeeds and only the rename onto a directory fails,
      // so the case covers removal of a complete temporary.
      write_file(target + "/inside", "keep");
    } else if (c.target.starts_with("out/")) {
      write_file(target, "keep");
    }

    const auto r = atomic_copy(dir / "src", target);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want_message);
    EXPECT_EQ(r.error().kind(), c.want_kind);
    const std::string parent = target.substr(0, target.rfind('/'));
    EXPECT_TRUE(S_ISDIR(mode_of(parent)));  // created even when the copy fails
    EXPECT_EQ(temporaries(parent), std::vector<std::string>{});
    if (c.target_is_dir) {
      EXPECT_EQ(read_file(target + "/inside"), "keep");
    } else if (c.target.starts_with("out/")) {
      EXPECT_EQ(read_file(target), "keep");
    }
  }
}

// Trailing slashes are stripped before the parent is sought, so "///" has no component left, just
// like "/" and "". The message repeats the target with its slashes as given.
TEST(AtomicCopyTest, TargetWithoutParentIsRefused) {
  TempDir dir;
  write_file(dir / "src", "x");
  for (std::string target : {"/", "", "///"}) {
    SCOPED_TRACE(target);
    const auto r = atomic_copy(dir / "src", target);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "path has no parent directory: " + target);
    EXPECT_EQ(r.error().kind(), IoErrorKind::kInvalidInput);
  }
}

// Whole seconds of the modification time, and nothing for whatever cannot be one.
TEST(MtimeSecsTest, GivesWholeSecondsOrNothing) {
  // The bound is UINT32_MAX, 4294967295, itself still accepted. Half a second before 1970 is
  // stored as second -1 plus 500000000 nanoseconds, so the sign of the seconds alone tells that a
  // time lies before the epoch.
  const struct {
    const char* name;
    int64_t sec, nsec;
    std::optional<uint32_t> want;
  } cases[] = {
      {"fraction dropped", 12, 999'000'000, 12},
      {"epoch", 0, 0, 0},
      {"last second that fits", 4'294'967'295, 0, 4'294'967'295u},
      {"first second that does not fit", 4'294'967'296, 0, std::nullopt},
      {"before 1970", -1, 0, std::nullopt},
      {"half a second before 1970", -1, 500'000'000, std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "f";
    write_file(path, "x");
    // The first entry is the access time, left alone by UTIME_OMIT; the second is the modification
    // time. The file system must be able to store times before 1970 and beyond 32 bits, or the
    // cases at those edges fail.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {c.sec, c.nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_EQ(mtime_secs(path), c.want);

    // Through a symbolic link (dated otherwise) the target's time counts.
    const std::string link = dir / "link";
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink("f", link.c_str()), 0);
    // 777 is a valid result that no case wants, so reading the link's own time would fail every
    // case, including those that expect nothing.
    const struct timespec link_times[2] = {{0, UTIME_OMIT}, {777, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), link_times, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(mtime_secs(link), c.want);
  }
  EXPECT_EQ(mtime_secs(dir / "missing"), std::nullopt);
  // The link itself exists, but stat follows it to a missing file and fails.
  ASSERT_EQ(::symlink("missing", (dir / "dangling").c_str()), 0);
  EXPECT_EQ(mtime_secs(dir / "dangling"), std::nullopt);
}

}  // namespace
}  // namespace vorlan::base::io
