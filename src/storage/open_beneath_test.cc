/*
 * Runs one table of paths through open_beneath twice, by openat2 where available and by the
 * component walk, and expects the same descriptor or errno from both.
 */
#include "src/storage/open_beneath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace vorlan::storage {
namespace {

// No link is followed anywhere on the way, by either method; other failures keep their errno.
TEST(OpenBeneathTest, RefusesLinksInAnyComponent) {
  testing::TempDir tree, outside;
  testing::write_file(tree / "file", "x");
  testing::write_file(tree / "dir/file", "y");
  testing::write_file(outside / "file", "outside");
  ASSERT_EQ(::symlink("file", (tree / "link").c_str()), 0);
  ASSERT_EQ(::symlink("dir", (tree / "linkdir").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (tree / "away").c_str()), 0);
  int root = ::open(tree.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);

  // "away" with O_DIRECTORY must give ELOOP although the kernel reports ENOTDIR for a link there,
  // while "file/below" meets a plain file and keeps ENOTDIR. The last two paths climb above the
  // root and must fail with EXDEV whether or not their target exists.
  const struct {
    std::string_view rel;
    int flags;
    int want_errno;  // 0: opens
  } cases[] = {
      {"file", O_RDONLY, 0},
      {"dir/file", O_RDONLY, 0},
      {".", O_PATH | O_DIRECTORY, 0},
      {"dir", O_PATH | O_DIRECTORY, 0},
      {"link", O_RDONLY, ELOOP},
      {"linkdir/file", O_RDONLY, ELOOP},
      {"away/file", O_RDONLY, ELOOP},
      {"away", O_PATH | O_DIRECTORY, ELOOP},
      {"missing", O_RDONLY, ENOENT},
      {"dir/missing/file", O_RDONLY, ENOENT},
      {"file/below", O_RDONLY, ENOTDIR},
      {"../outside", O_RDONLY, EXDEV},
      {"dir/../../outside", O_RDONLY, EXDEV},
  };
  // kComponents forces the walk even on a kernel that has openat2, which kAuto would otherwise
  // use.
  for (BeneathMethod method : {BeneathMethod::kAuto, BeneathMethod::kComponents}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.rel) + (method == BeneathMethod::kAuto ? " auto" : " walk"));
      // Cleared so that an errno left by the previous case cannot pass for this one's.
      errno = 0;
      int fd = open_beneath(root, c.rel, c.flags, method);
      if (c.want_errno == 0) {
        EXPECT_GE(fd, 0) << errno;
      } else {
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, c.want_errno);
      }
      if (fd >= 0) ::close(fd);
    }
  }
  ::close(root);
}

}  // namespace
}  // namespace vorlan::storage
