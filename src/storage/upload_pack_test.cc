#include "src/storage/upload_pack.h"

#include <string>

#include <gtest/gtest.h>

#include "src/git/sha256.h"
#include "tests/support/testing.h"

namespace vorlan::storage {
namespace {

using base::PackBuildError;

// Digest and size must be what sha256sum and the file system say, across the 64 KiB blocks.
TEST(Sha256AndSizeTest, MatchesSha256sum) {
  testing::TempDir dir;
  for (size_t size : {size_t{0}, size_t{1}, size_t{65'536}, size_t{65'537}, size_t{200'003}}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + i / 7);
    const std::string path = dir / ("f" + std::to_string(size));
    testing::write_file(path, bytes);
    auto got = sha256_and_size(path);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    const testing::RunResult want = testing::run({"sha256sum", path});
    EXPECT_EQ(git::sha256_hex(got->first), want.out.substr(0, 64));
    EXPECT_EQ(got->second, size);
  }
  auto missing = sha256_and_size(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, PackBuildError::Kind::kIo);
}

TEST(ExtractPackIdTest, ReadsTheIdOfAPackFileName) {
  const std::string hex = "0123456789abcdef0123456789abcdef01234567";
  const struct {
    std::string path;
    std::string want;  // the id's hex, or the error's message
  } cases[] = {
      {"/d/pack-" + hex + ".pack", hex},
      {"pack-" + hex + ".idx", hex},
      {"/d/pack-0123456789ABCDEF0123456789ABCDEF01234567.pack", hex},
      {"/d/pack-" + hex.substr(0, 39) + ".pack",
       "invalid object id in pack filename: expected 40 hexadecimal digits, got 39 characters"},
      {"/d/pack-" + hex.substr(0, 39) + "g.pack",
       "invalid object id in pack filename: invalid hexadecimal character g at position 39"},
      {"/d/" + hex + ".pack", "pack I/O error: Pack filename missing 'pack-' prefix"},
      {"/d/pack.pack", "pack I/O error: Pack filename missing 'pack-' prefix"},
      {"/d/pack-\xff.pack", "pack I/O error: Invalid pack filename"},
      {"/d/..", "pack I/O error: Invalid pack filename"},
      {"/", "pack I/O error: Invalid pack filename"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = extract_pack_id_from_path(c.path);
    EXPECT_EQ(got ? got->hex() : got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace vorlan::storage
