/*
 * Runs MappedFile::open over a table of directory entries, one loop covering both outcomes, then
 * tries a path that names nothing, which already fails at the open call and so gives another error
 * kind.
 */
#include "src/base/mapped_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace vorlan::base {
namespace {

TEST(MappedFileTest, MapsRegularFilesAndRefusesEverythingElse) {
  testing::TempDir dir;
  testing::write_file(dir / "file", "contents");
  testing::write_file(dir / "empty", "");
  testing::make_dirs(dir / "dir");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // opening it must not wait for a writer
  // The relative target resolves beside the link, to the regular file made above.
  ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
  const struct {
    std::string_view name;
    std::optional<std::string_view> bytes;  // absent: refused as not a regular file
  } cases[] = {{"file", "contents"},
               {"empty", ""},
               {"link", "contents"},
               {"dir", std::nullopt},
               {"fifo", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = MappedFile::open(dir / std::string(c.name));
    if (c.bytes) {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->bytes(), *c.bytes);
      // The mapping travels with the move: for "file", the 8 bytes stay readable through moved,
      // while m drops to size 0 and unmaps nothing later.
      MappedFile moved = std::move(*m);
      EXPECT_EQ(moved.bytes(), *c.bytes);
      EXPECT_EQ(m->size(), 0u);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().kind(), IoErrorKind::kInvalidInput);
      EXPECT_EQ(m.error().message(), "not a regular file");
    }
  }
  auto missing = MappedFile::open(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::kNotFound);
}

}  // namespace
}  // namespace vorlan::base
