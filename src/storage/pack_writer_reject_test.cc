#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "src/base/unique_fd.h"
#include "src/storage/pack_writer.h"
#include "tests/support/testing.h"

namespace vorlan::storage {
namespace {

using git::ObjectKind;

class BytesSource {
 public:
  explicit BytesSource(std::string s, bool fail = false) : s_(std::move(s)), fail_(fail) {}
  Result<size_t, base::IoError> read(std::span<uint8_t> dst) {
    if (fail_) return Err(base::IoError::custom(base::IoErrorKind::kOther, "unreadable"));
    size_t n = std::min(dst.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, dst.data());
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
  bool fail_;
};

// A source that turns out shorter or longer than declared is cut back out of the pack, whether it
// was the first entry or came between others; the pack stays sound and the writer usable.
TEST(PackWriterRejectTest, RollsBackEntriesOfTheWrongSize) {
  const struct {
    std::string_view name;
    uint64_t declared;
    std::string bytes;
  } cases[] = {
      {"shorter", 10, "12345"},
      {"longer", 3, "12345"},
      {"longer than a chunk", 5, std::string(100000, 'l')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    PackWriter alone(dir.path(), std::nullopt);
    BytesSource first(c.bytes);
    auto r = alone.write_object_or_reject(ObjectKind::kBlob, c.declared, first);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error(), PackWriter::Rejection::kSizeChanged);
    auto none = std::move(alone).finish();
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    PackWriter writer(dir.path(), std::nullopt);
    BytesSource a("a\n"), bad(c.bytes), b(std::string(70000, 'b'));
    ASSERT_TRUE(writer.write_object_or_reject(ObjectKind::kBlob, 2, a).value().has_value());
    auto rejected = writer.write_object_or_reject(ObjectKind::kBlob, c.declared, bad);
    ASSERT_TRUE(rejected.has_value() && !rejected->has_value());
    ASSERT_TRUE(writer.write_object_or_reject(ObjectKind::kBlob, 70000, b).value().has_value());
    EXPECT_EQ(writer.entry_count(), 2u);
    auto packs = std::move(writer).finish();
    ASSERT_TRUE(packs.has_value() && packs->size() == 1u);
    auto verify = testing::git(dir.path(), {"verify-pack", "-v", packs->front()});
    EXPECT_NE(verify.out.find("non delta: 2 objects"), std::string::npos) << verify.out;
  }
}

// A regular file, whose short read marks its end, is read with one byte to spare: a file of the
// declared size is stored under its id, whatever its size beside the read's chunk, and one that
// is longer or shorter than declared is cut back out.
TEST(PackWriterRejectTest, RegularFileIsCheckedForItsDeclaredSize) {
  const struct {
    size_t actual;
    int64_t declared_minus_actual;
  } cases[] = {{0, 0},     {5, 0},      {65535, 0},   {65536, 0},     {65537, 0}, {200000, 0},
               {0, 1},     {5, -1},     {65536, -1},  {65537, -1},    {5, 1},     {65536, 1},
               {65535, 1}, {131072, 1}, {200000, -1}, {200000, 70000}};
  testing::TempDir dir;
  PackWriter writer(dir.path() + "/packs", std::nullopt);
  uint32_t stored = 0;
  for (const auto& c : cases) {
    const uint64_t declared = c.actual + c.declared_minus_actual;
    SCOPED_TRACE(std::to_string(c.actual) + " bytes declared as " + std::to_string(declared));
    const std::string bytes = testing::random_bytes(c.actual, static_cast<uint32_t>(c.actual));
    const std::string path = dir.path() + "/file";
    testing::write_file(path, bytes);
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    FdByteSource source(fd.get(), true);
    auto r = writer.write_object_or_reject(ObjectKind::kBlob, declared, source);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    if (declared == c.actual) {
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ(**r, git::hash_object(ObjectKind::kBlob, bytes).value());
      ++stored;
    } else {
      ASSERT_FALSE(r->has_value());
      EXPECT_EQ(r->error(), PackWriter::Rejection::kSizeChanged);
    }
  }
  EXPECT_EQ(writer.entry_count(), stored);
  auto packs = std::move(writer).finish();
  ASSERT_TRUE(packs.has_value() && packs->size() == 1u);
  auto index =
      testing::git(dir.path(), {"index-pack", "-o", dir.path() + "/check.idx", packs->front()});
  EXPECT_EQ(index.status, 0) << index.err;
}

// A source that ends at a short read may still answer short before its declared end (a file
// system that reads in pieces): the writer reads on, and only trusts a short read at the end.
TEST(PackWriterRejectTest, ShortReadsBeforeTheEndAreReadOn) {
  class Trickle final : public ByteSource {
   public:
    explicit Trickle(std::string s) : s_(std::move(s)) {}
    Result<size_t, base::IoError> read(std::span<uint8_t> dst) override {
      const size_t n = std::min({dst.size(), s_.size() - pos_, size_t{1000}});
      std::copy_n(s_.data() + pos_, n, dst.data());
      pos_ += n;
      return n;
    }
    bool short_read_is_end() const override { return true; }

   private:
    std::string s_;
    size_t pos_ = 0;
  };
  testing::TempDir dir;
  PackWriter writer(dir.path(), std::nullopt);
  for (size_t size : {size_t{999}, size_t{1000}, size_t{1001}, size_t{100000}}) {
    SCOPED_TRACE(size);
    const std::string bytes = testing::random_bytes(size, 7);
    Trickle source(bytes);
    auto r = writer.write_object_or_reject(ObjectKind::kBlob, size, source);
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ(**r, git::hash_object(ObjectKind::kBlob, bytes).value());
  }
  Trickle longer(std::string(3000, 'x'));
  auto r = writer.write_object_or_reject(ObjectKind::kBlob, 1500, longer);
  ASSERT_TRUE(r.has_value() && !r->has_value());
  EXPECT_EQ(r->error(), PackWriter::Rejection::kSizeChanged);
}

TEST(PackWriterRejectTest, ReadFailuresStillPoison) {
  testing::TempDir dir;
  PackWriter writer(dir.path(), std::nullopt);
  BytesSource failing("x", true), fine("x");
  auto r = writer.write_object_or_reject(ObjectKind::kBlob, 1, failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(writer.poisoned());
  auto later = writer.write_object_or_reject(ObjectKind::kBlob, 1, fine);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().get<base::PackError>()->kind, base::PackError::Kind::kWriterPoisoned);
}

// Packs are named after their content: a pack that was there before is reported as not created,
// so that no clean-up takes it for its own.
TEST(PackWriterRejectTest, FinishedPacksTellWhetherTheyWereCreated) {
  testing::TempDir dir;
  for (bool want_created : {true, false}) {
    PackWriter writer(dir.path(), std::nullopt);
    ASSERT_TRUE(writer.write_object_from_slice(ObjectKind::kBlob, "same\n").has_value());
    auto packs = std::move(writer).finish_packs();
    ASSERT_TRUE(packs.has_value() && packs->size() == 1u);
    EXPECT_EQ(packs->front().created, want_created);
    EXPECT_TRUE(std::filesystem::exists(packs->front().pack_path));
    // The pack and its index, and no temporary file left beside them.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
  }
}

// The clean-up after a failed index rename removes the pack only when the writer created it.
TEST(PackWriterRejectTest, FailedIndexRenameKeepsAPackFromBefore) {
  testing::TempDir dir;
  PackWriter first(dir.path(), std::nullopt);
  ASSERT_TRUE(first.write_object_from_slice(ObjectKind::kBlob, "same bytes\n").has_value());
  auto packs = std::move(first).finish();
  ASSERT_TRUE(packs.has_value() && packs->size() == 1u);
  const std::string pack = packs->front();
  const std::string idx = pack.substr(0, pack.size() - 5) + ".idx";
  ASSERT_TRUE(std::filesystem::remove(idx));
  testing::write_file(idx + "/occupied", "");  // a directory where the index should go

  PackWriter second(dir.path(), std::nullopt);
  ASSERT_TRUE(second.write_object_from_slice(ObjectKind::kBlob, "same bytes\n").has_value());
  EXPECT_FALSE(std::move(second).finish().has_value());
  EXPECT_TRUE(std::filesystem::exists(pack));
}

}  // namespace
}  // namespace vorlan::storage
