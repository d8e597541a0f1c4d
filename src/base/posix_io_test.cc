/*
 * Real pipes and temporary files take the transfer helpers through split data, explicit offsets, a
 * broken pipe and size limits; the last two tests cover descriptor ownership and big-endian
 * storage. The pipe tests that read run in one thread: they write everything, close the write end
 * and only then read. That close matters, because a reader sees the end of the data only when no
 * writer is left.
 */
#include "src/base/posix_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "src/base/endian.h"
#include "src/base/unique_fd.h"
#include "tests/support/testing.h"

namespace vorlan::base {
namespace {

// Owns both ends separately, so a test can close one early to produce an end of data or a broken
// pipe. The constructor uses EXPECT_EQ because the ASSERT macros return from the function, which a
// constructor does not allow.
struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

// A pipe hands reads over in the pieces it was written in: the whole transfer must still come
// back, and a read stops short only where the data ends.
TEST(PosixIoTest, ReadFullContinuesShortReadsUntilTheEnd) {
  Pipe pipe;
  ASSERT_TRUE(write_all(pipe.write.get(), "abc"));
  ASSERT_TRUE(write_all(pipe.write.get(), "defg"));
  pipe.write.reset();
  char buf[16] = {};
  // Five bytes span both writes, "abc" and "de"; the next call asks for 16 and gets the 2 that
  // remain.
  auto first = read_full(pipe.read.get(), buf, 5);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 5u);
  EXPECT_EQ(std::string_view(buf, 5), "abcde");
  auto rest = read_full(pipe.read.get(), buf, sizeof buf);
  ASSERT_TRUE(rest);
  EXPECT_EQ(std::string_view(buf, *rest), "fg");
}

TEST(PosixIoTest, PositionedTransfersLeaveThePositionAlone) {
  testing::TempDir dir;
  UniqueFd fd(::open((dir / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  ASSERT_TRUE(write_all(fd.get(), "0123456789"));
  // Replaces the bytes at 3 and 4 while the position stays at 10, so the "!" that follows lands at
  // the end and not at 5.
  ASSERT_TRUE(pwrite_all(fd.get(), "ab", 2, 3));
  ASSERT_TRUE(write_all(fd.get(), "!"));
  EXPECT_EQ(testing::read_file(dir / "f"), "012ab56789!");
  char buf[8];
  // Offset 8 leaves 3 bytes for a buffer of 8, 11 is exactly the end, and 2^62 lies far past it
  // but still fits a signed offset, so it reaches pread.
  const struct {
    uint64_t offset;
    std::string_view want;
  } cases[] = {{0, "012ab567"}, {8, "89!"}, {11, ""}, {uint64_t{1} << 62, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    auto n = pread_full(fd.get(), buf, sizeof buf, c.offset);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string_view(buf, *n), c.want);
  }
}

TEST(PosixIoTest, WriteFailureIsTheSystemError) {
  Pipe pipe;
  pipe.read.reset();
  struct sigaction ignore {};
  // Writing to a pipe without readers raises SIGPIPE, which by default ends the process; ignored,
  // it lets write fail with EPIPE. The old handler returns before the assertions, which may leave
  // the test early.
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ::sigaction(SIGPIPE, &ignore, &old);
  auto r = write_all(pipe.write.get(), "x");
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), EPIPE);
}

// Files larger than their format allows are noticed without reading them whole.
TEST(PosixIoTest, ReadToEndAppendsUpToTheLimit) {
  testing::TempDir dir;
  const std::string big(100'000, 'x');
  testing::write_file(dir / "big", big);
  testing::write_file(dir / "empty", "");
  const struct {
    std::string_view name;
    size_t limit;
    bool complete;
  } cases[] = {
      {"big", SIZE_MAX, true}, {"big", 100'000, true}, {"big", 99'999, false}, {"empty", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " " + std::string(c.name));
    UniqueFd fd(::open((dir / std::string(c.name)).c_str(), O_RDONLY | O_CLOEXEC));
    std::string out = "head:";
    auto r = read_to_end(fd.get(), out, c.limit);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.complete);
    ASSERT_TRUE(out.starts_with("head:"));
    if (c.complete) {
      EXPECT_EQ(out.substr(5), c.name == "big" ? big : "");
    } else {
      EXPECT_GT(out.size() - 5, c.limit);
    }
  }
  // A pipe has no size to go by; what fits in its buffer is enough to cross a growth step.
  Pipe pipe;
  // The buffer goes from 8192 to 16,384 and then 32,768 bytes, so the data has to survive two
  // growth steps.
  const std::string piped(20'000, 'y');
  ASSERT_TRUE(write_all(pipe.write.get(), piped));
  pipe.write.reset();
  std::string out;
  ASSERT_TRUE(read_to_end(pipe.read.get(), out));
  EXPECT_EQ(out, piped);
}

TEST(UniqueFdTest, ClosesOnceAndReportsTheCloseError) {
  Pipe pipe;
  const int raw = pipe.write.get();
  UniqueFd moved = std::move(pipe.write);
  EXPECT_FALSE(pipe.write.valid());
  EXPECT_EQ(moved.get(), raw);
  EXPECT_EQ(moved.close(), 0);
  // The kernel no longer knows the number, which shows that the descriptor was really closed and
  // not just forgotten by its owner.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(moved.close(), 0);  // nothing held any more
  UniqueFd bogus(1'000'000);
  EXPECT_EQ(bogus.close(), EBADF);
}

TEST(EndianTest, StoresAndLoadsNetworkOrder) {
  unsigned char buf[9] = {};
  store_be64(buf + 1, 0x0102030405060708u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 1), 8), "\x01\x02\x03\x04\x05\x06\x07\x08");
  EXPECT_EQ(load_be64(buf + 1), 0x0102030405060708u);
  // Bytes 5 to 8 of the buffer hold 05 06 07 08, the low half of the value stored from byte 1.
  EXPECT_EQ(load_be32(buf + 5), 0x05060708u);
  EXPECT_EQ(load_be16(buf + 7), 0x0708u);
  store_be32(buf, 0xFFFEFDFCu);
  EXPECT_EQ(load_be32(buf), 0xFFFEFDFCu);
  store_be16(buf, 0xA0B0);
  EXPECT_EQ(buf[0], 0xA0);
  EXPECT_EQ(buf[1], 0xB0);
}

}  // namespace
}  // namespace vorlan::base
