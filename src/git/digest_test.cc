/*
 * Checks the digests against independent references: OpenSSL for SHA-1, fixed digests for SHA-256
 * and zlib for CRC-32. Inputs are hashed both whole and in the uneven pieces that slices cuts, so
 * a fault in carrying state from one update to the next shows up as a mismatch. The SHA-1 tests
 * also require known collision files to be refused, by the one-shot call and by the streaming one.
 */
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <zlib.h>
#include <string>
#include <vector>

#include "src/git/crc32.h"
#include "src/git/sha1.h"
#include "src/git/sha256.h"
#include "tests/support/testing.h"

namespace vorlan::git {
namespace {

// The buffer has room for OpenSSL's largest digest; SHA-1 fills its first 20 bytes.
std::string openssl_sha1_hex(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha1(), nullptr), 1);
  return ObjectId::from_bytes(out).hex();
}

// Inputs fed in uneven slices, so that streaming is exercised across block boundaries.
std::vector<std::string_view> slices(std::string_view s) {
  // The pieces are views into the caller's bytes, which must outlive them. Empty input gives no
  // pieces, so update is then not called at all before finish.
  std::vector<std::string_view> out;
  size_t step = 1;
  while (!s.empty()) {
    size_t n = std::min(step, s.size());
    out.push_back(s.substr(0, n));
    s.remove_prefix(n);
    // Piece lengths run 1, 10, 37, 118, 361 and so on. The first three end at byte 48, so the
    // fourth starts inside a 64-byte block and crosses its end.
    step = step * 3 + 7;
  }
  return out;
}

// The published SHA-1 collisions must be refused, not hashed.
TEST(Sha1Test, DetectsPublishedCollisions) {
  for (const char* name :
       {"shattered-1.pdf", "shattered-2.pdf", "sha-mbles-1.bin", "sha-mbles-2.bin"}) {
    SCOPED_TRACE(name);
    std::string bytes = testing::read_file(testing::sha1dc_test_dir() + "/" + name);
    // An empty read would hash as ordinary input, so it is reported here as a file problem rather
    // than as a missed collision.
    ASSERT_FALSE(bytes.empty());
    EXPECT_FALSE(sha1(bytes).has_value());
    Sha1 h;
    for (auto part : slices(bytes)) h.update(part);
    EXPECT_FALSE(h.finish().has_value());
  }
}

// Ordinary input hashes exactly as a plain SHA-1 does, whole or in slices, and after reset().
TEST(Sha1Test, OrdinaryInputMatchesOpenSsl) {
  // Padding adds at least 9 bytes, a marker byte and an 8-byte length. 55 bytes therefore fill one
  // 64-byte block exactly, 56 spill into a second, and 64 leave a block of padding alone.
  const std::string cases[] = {"",
                               "a",
                               std::string(55, 'x'),
                               std::string(56, 'x'),
                               std::string(64, 'y'),
                               testing::random_bytes(1000, 1),
                               testing::random_bytes(1 << 20, 2)};
  // One object serves all the inputs, so state that survives reset() would spoil the next digest.
  Sha1 reused;
  for (const auto& input : cases) {
    SCOPED_TRACE(input.size());
    auto whole = sha1(input);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->hex(), openssl_sha1_hex(input));
    reused.reset();
    for (auto part : slices(input)) reused.update(part);
    auto streamed = reused.finish();
    ASSERT_TRUE(streamed.has_value());
    EXPECT_EQ(*streamed, *whole);
  }
}

// The build of the collision detection for any processor of the architecture gives the digests
// of the build chosen for this processor, and refuses the same collisions.
TEST(Sha1Test, PortableBuildAgreesWithChosenBuild) {
  const std::string inputs[] = {
      "", std::string(64, 'y'), testing::random_bytes(100000, 3),
      testing::read_file(testing::sha1dc_test_dir() + "/shattered-1.pdf"),
      testing::read_file(testing::sha1dc_test_dir() + "/sha-mbles-2.bin")};
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.size());
    Sha1 chosen, portable;
    // Chosen before the first update, so that the whole input goes through the portable code.
    portable.use_portable_code_for_testing();
    for (auto part : slices(input)) {
      chosen.update(part);
      portable.update(part);
    }
    auto a = chosen.finish();
    auto b = portable.finish();
    // The collision files yield no digest, so agreement on refusal is checked first and the
    // digests are compared only when both exist.
    ASSERT_EQ(a.has_value(), b.has_value());
    if (a) {
      EXPECT_EQ(*a, *b);
    }
  }
}

TEST(Sha256Test, KnownDigestsAndStreaming) {
  // The last input is 56 bytes long, the shortest whose padding needs a second block.
  const struct {
    std::string input;
    std::string hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  Sha256 reused;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(sha256_hex(sha256(c.input)), c.hex);
    reused.reset();
    for (auto part : slices(c.input)) reused.update(part);
    EXPECT_EQ(sha256_hex(reused.finish()), c.hex);
  }
  // No reference digest here: this checks only that streaming and the one-shot call agree on an
  // input of many blocks.
  std::string big = testing::random_bytes(300000, 3);
  Sha256 h;
  for (auto part : slices(big)) h.update(part);
  EXPECT_EQ(h.finish(), sha256(big));
}

TEST(Crc32Test, MatchesZlibWholeAndIncremental) {
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  const std::string cases[] = {"", "a", testing::random_bytes(31, 4),
                               testing::random_bytes(4096, 5), testing::random_bytes(1 << 20, 6)};
  for (const auto& input : cases) {
    SCOPED_TRACE(input.size());
    // The leading :: picks zlib's function; the plain name would find the one under test.
    uLong expected =
        ::crc32(0, reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(input.size()));
    EXPECT_EQ(crc32(input), expected);
    uint32_t running = 0;
    // The running value is fed back as it is, starting from 0, with no inversion by the caller.
    for (auto part : slices(input)) running = crc32_update(running, part);
    EXPECT_EQ(running, expected);
  }
}

}  // namespace
}  // namespace vorlan::git
