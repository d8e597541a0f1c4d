#include "src/base/error.h"

#include <gtest/gtest.h>

namespace vorlan::base {
namespace {

TEST(ErrorTest, ConfigErrorHasFixedTextAndNoSource) {
  Error e = ConfigError{ConfigError::Kind::kMissingBaseDir};
  EXPECT_EQ(e.message(), "base_dir must be set in SnapshotterConfig");
  EXPECT_EQ(e.debug(), "Config(MissingBaseDir)");
  EXPECT_EQ(e.source(), nullptr);
}

TEST(ErrorTest, IoErrorIsPrefixedAndIsItsOwnSource) {
  Error e = IoError::from_errno(ENOENT);
  EXPECT_EQ(e.message(), "I/O error: No such file or directory (os error 2)");
  ASSERT_NE(e.source(), nullptr);
  EXPECT_EQ(e.source()->message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vorlan::base
