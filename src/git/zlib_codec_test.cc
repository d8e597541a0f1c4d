#include "src/git/zlib_codec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "tests/support/testing.h"

namespace vorlan::git {
namespace {

std::string zlib_uncompress(const std::string& z, size_t size) {
  std::string out(size + 1, '\0');  // zlib refuses an empty output buffer
  uLongf len = out.size();
  int rc = ::uncompress(reinterpret_cast<Bytef*>(out.data()), &len,
                        reinterpret_cast<const Bytef*>(z.data()), z.size());
  EXPECT_EQ(rc, Z_OK);
  out.resize(len);
  return out;
}

// One deflater, reused for several objects, writes standard zlib streams that zlib itself reads
// back, whether the input is offered at once or in 64 KiB chunks, with pieces of at most 32 KiB.
TEST(ZlibCodecTest, DeflaterWritesStandardStreamsAcrossResets) {
  std::string text;
  for (int i = 0; text.size() < 300000; ++i) text += "line " + std::to_string(i) + " of text\n";
  const struct {
    const char* name;
    std::string input;
  } cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"text", text},
      {"random 1 MiB", testing::random_bytes(1 << 20, 7)},
  };
  Deflater deflater;
  Inflater inflater;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string whole;
    ASSERT_TRUE(deflater.compress(c.input, whole).has_value());
    ASSERT_GE(whole.size(), 2u);
    EXPECT_EQ(static_cast<uint8_t>(whole[0]) & 0x0f, 8);  // zlib header: deflate method
    EXPECT_EQ(zlib_uncompress(whole, c.input.size()), c.input);

    std::string chunked;
    deflater.reset();
    constexpr size_t kChunk = 64 * 1024;
    size_t pos = 0;
    do {
      size_t n = std::min(kChunk, c.input.size() - pos);
      deflater.set_input(c.input.data() + pos, n, pos + n == c.input.size());
      pos += n;
      for (;;) {
        auto piece = deflater.next_output();
        ASSERT_TRUE(piece.has_value());
        if (piece->empty()) break;
        EXPECT_LE(piece->size(), Deflater::kPieceSize);
        chunked.append(reinterpret_cast<const char*>(piece->data()), piece->size());
      }
    } while (pos < c.input.size());
    EXPECT_EQ(zlib_uncompress(chunked, c.input.size()), c.input);

    auto back = inflater.decompress(whole, c.input.size());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.input);
  }
}

// Corrupt, truncated and oversized streams are error values; bytes after the end of a stream
// are left unconsumed.
TEST(ZlibCodecTest, InflaterRefusesBadStreams) {
  Deflater deflater;
  std::string input = testing::random_bytes(10000, 8);
  std::string good;
  ASSERT_TRUE(deflater.compress(input, good).has_value());
  std::string corrupt = good;
  corrupt[0] = 0x12;  // bad header check
  const struct {
    const char* name;
    std::string stream;
    size_t limit;
  } bad[] = {
      {"corrupt header", corrupt, input.size()},
      {"truncated", good.substr(0, good.size() / 2), input.size()},
      {"over the limit", good, input.size() - 1},
      {"empty", "", 100},
  };
  Inflater inflater;
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(inflater.decompress(c.stream, c.limit).has_value());
  }
  // The inflater is still usable after failures.
  std::string with_tail = good + "TAIL";
  inflater.reset();
  std::string out(input.size(), '\0');
  auto step = inflater.inflate(with_tail.data(), with_tail.size(), out.data(), out.size());
  ASSERT_TRUE(step.has_value());
  EXPECT_TRUE(step->stream_end);
  EXPECT_EQ(step->consumed, good.size());
  EXPECT_EQ(out, input);
}

}  // namespace
}  // namespace vorlan::git
