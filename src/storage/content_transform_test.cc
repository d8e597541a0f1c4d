#include "src/storage/content_transform.h"

#include <gtest/gtest.h>

#include "src/storage/sanitized_config.h"

namespace vorlan::storage {
namespace {

// Exactly the two configuration files are sanitised; near misses are stored as they are.
TEST(ContentTransformTest, OnlyTheConfigFilesAreSanitised) {
  const struct {
    std::string_view path;
    bool sanitised;
  } cases[] = {
      {".git/config", true},  {".git/config.worktree", true}, {".git/config.lock", false},
      {".git/Config", false}, {".GIT/config", false},         {".git/info/exclude", false},
      {"config", false},      {"sub/.git/config", false},     {".git/config/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ContentTransform t = lookup_transform(c.path);
    EXPECT_EQ(t != nullptr, c.sanitised);
    if (t) {
      EXPECT_EQ(t("[user]\n\tname = x\n"), kSanitizedConfigHeader);
    }
  }
}

}  // namespace
}  // namespace vorlan::storage
