#include "src/git/loose_header.h"

#include <gtest/gtest.h>

namespace vorlan::git {
namespace {

using K = LooseHeaderError::Kind;

// Every header we encode decodes back, also when the body follows it.
TEST(LooseHeaderTest, DecodesWhatIsEncoded) {
  const struct {
    ObjectKind kind;
    uint64_t size;
  } cases[] = {
      {ObjectKind::kBlob, 0},
      {ObjectKind::kTree, 12},
      {ObjectKind::kCommit, 1234567},
      {ObjectKind::kTag, UINT64_MAX},
  };
  for (const auto& c : cases) {
    std::string header = object_header(c.kind, c.size);
    SCOPED_TRACE(header);
    ASSERT_LE(header.size(), kMaxLooseHeaderSize);
    auto decoded = decode_loose_header(header + "body bytes");
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(decoded->kind, c.kind);
    EXPECT_EQ(decoded->size, c.size);
    EXPECT_EQ(decoded->length, header.size());
  }
}

// Untrusted headers are refused the way git refuses them: canonical decimal only, a known kind,
// the NUL right after the size; a header cut short says so.
TEST(LooseHeaderTest, RefusesMalformedHeaders) {
  const struct {
    std::string_view name;
    std::string bytes;
    K want;
  } cases[] = {
      {"empty", "", K::kTruncated},
      {"kind prefix", "blo", K::kTruncated},
      {"no size yet", "blob ", K::kTruncated},
      {"no NUL yet", "blob 12", K::kTruncated},
      {"unknown kind", std::string("blub 1\0", 7), K::kUnknownKind},
      {"kind too long", std::string("commits 1\0", 10), K::kUnknownKind},
      {"upper case kind", std::string("Blob 1\0", 7), K::kUnknownKind},
      {"no space", std::string("blob\0", 5), K::kUnknownKind},
      {"leading zero", std::string("blob 012\0", 9), K::kBadSize},
      {"sign", std::string("blob +12\0", 9), K::kBadSize},
      {"two spaces", std::string("blob  12\0", 9), K::kBadSize},
      {"text after size", std::string("blob 12 \0", 9), K::kBadSize},
      {"too large", std::string("blob 18446744073709551616\0", 26), K::kSizeOverflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_loose_header(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind, c.want) << decoded.error().message();
  }
}

}  // namespace
}  // namespace vorlan::git
