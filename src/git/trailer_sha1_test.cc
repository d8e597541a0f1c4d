#include "src/git/trailer_sha1.h"

#include <gtest/gtest.h>

#include <string>

#include "src/git/sha1.h"
#include "tests/support/testing.h"

namespace vorlan::git {
namespace {

// A trailer's bytes stay what they were: on ordinary input the digest equals the collision-
// detecting one, whole, fed in uneven slices, and after reset().
TEST(TrailerSha1Test, SameDigestAsObjectIdSha1) {
  // Around one 64-byte block, a page, and more than one megabyte.
  const std::string cases[] = {"", std::string(63, 'z'), std::string(65, 'z'),
                               testing::random_bytes(4095, 3),
                               testing::random_bytes((1 << 20) + 13, 2)};
  TrailerSha1 reused;
  for (const auto& input : cases) {
    SCOPED_TRACE(input.size());
    const ObjectId whole = trailer_sha1(input);
    EXPECT_EQ(whole, *sha1(input));
    reused.reset();
    std::string_view rest = input;
    for (size_t step = 1; !rest.empty(); step = step * 3 + 7) {
      const size_t n = std::min(step, rest.size());
      reused.update(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    EXPECT_EQ(reused.finish(), whole);
  }
}

// The trailer hash has no collision detection: a published collision gets a digest here, which is
// why object ids never use it.
TEST(TrailerSha1Test, HashesPublishedCollisionsWithoutDetecting) {
  const std::string one = testing::read_file(testing::sha1dc_test_dir() + "/shattered-1.pdf");
  const std::string two = testing::read_file(testing::sha1dc_test_dir() + "/shattered-2.pdf");
  ASSERT_FALSE(one.empty());
  ASSERT_NE(one, two);
  EXPECT_FALSE(sha1(one).has_value());
  EXPECT_EQ(trailer_sha1(one), trailer_sha1(two));
}

}  // namespace
}  // namespace vorlan::git
