/*
 * Files of many kinds are opened and read through RegularFile, and each outcome is flattened into
 * one string, either the bytes or the error's kind and text, so that a single table can hold all
 * expectations. The table runs inside run_bounded, which also tells whether the read ended and how
 * much memory it took. A separate test changes a file between opening and reading.
 */
#include "src/base/regular_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/bounded_run.h"
#include "tests/support/testing.h"

namespace vorlan::base {
namespace {

using testing::TempDir;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// truncate extends the file with a hole, so it claims `size` bytes without their being written.
void make_sparse(const std::string& path, std::string_view head, uint64_t size) {
  testing::write_file(path, head);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

// Whatever is planted where a file is expected, reading it ends at once, in little memory, with
// the file's bytes or a refusal; nothing waits for a writer.
TEST(RegularFileTest, ReadsPlantedFilesWithinBounds) {
  TempDir dir;
  testing::write_file(dir / "small", "hello\n");
  testing::write_file(dir / "at-bound", std::string(1024, 'x'));
  testing::write_file(dir / "over-bound", std::string(1025, 'x'));
  make_sparse(dir / "sparse", "head", 4096 * kMiB);
  // No writer ever opens this pipe, so an ordinary blocking open for reading would hang here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  // The type check sees the device behind the link, not the link, hence the refusal as "not a
  // regular file".
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero").c_str()), 0);
  // A relative target is resolved from the link's own directory, so this leads to the "small" file
  // above.
  ASSERT_EQ(::symlink("small", (dir / "link").c_str()), 0);
  testing::make_dirs(dir / "dir");
  const struct {
    const char* name;
    std::string path;
    int flags;
    std::string expected;  // the bytes, or the error "kind: text"
  } cases[] = {
      {"small file", dir / "small", 0, "hello\n"},
      {"exactly the bound", dir / "at-bound", 0, std::string(1024, 'x')},
      {"one byte over the bound", dir / "over-bound", 0, "InvalidData: too large"},
      {"sparse 4 GiB", dir / "sparse", 0, "InvalidData: too large"},
      {"named pipe", dir / "fifo", 0, "InvalidInput: not a regular file"},
      {"link to /dev/zero", dir / "zero", 0, "InvalidInput: not a regular file"},
      {"directory", dir / "dir", 0, "IsADirectory: not a regular file"},
      {"link followed", dir / "link", 0, "hello\n"},
      {"link refused", dir / "link", O_NOFOLLOW, "Other: Too many levels of symbolic links"},
      {"missing", dir / "missing", 0, "NotFound: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::BoundedRun run = testing::run_bounded([&]() -> std::string {
      auto file = RegularFile::open(c.path, c.flags);
      if (!file) {
        return fmt::format("{}: {}", io_error_kind_name(file.error().kind()),
                           file.error().message());
      }
      // The bound of 1024 sits between the two files of 1024 and 1025 bytes, which pins the exact
      // border.
      auto text = file->read_to_end(1024, "too large");
      if (!text) {
        return fmt::format("{}: {}", io_error_kind_name(text.error().kind()),
                           text.error().message());
      }
      return *text;
    });
    ASSERT_TRUE(run.ended) << run.outcome;
    // Only the leading part is compared, so an outcome may carry further text after it.
    EXPECT_EQ(run.outcome.substr(0, c.expected.size()), c.expected);
    // Allocating for the 4 GiB that the sparse file claims would go far over this.
    EXPECT_LT(run.peak_growth, 16 * kMiB);
  }
}

// A file that grows after it was opened is still cut at the bound.
TEST(RegularFileTest, FileGrowingWhileReadStopsAtTheBound) {
  TempDir dir;
  testing::write_file(dir / "f", "abc");
  auto file = RegularFile::open(dir / "f");
  ASSERT_TRUE(file.has_value());
  // The size noted at open is 3, so the early size check passes; the first step then asks for 4097
  // bytes, gets them all and exceeds the bound.
  ASSERT_EQ(::truncate((dir / "f").c_str(), 1 << 20), 0);
  auto text = file->read_to_end(4096, "too large");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), "too large");
}

}  // namespace
}  // namespace vorlan::base
