#include "src/manager/legacy_snapshots_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/testing.h"

namespace vorlan::manager {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

bool exists_no_follow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Runs the removal with the working directory set to `cwd`, then puts it back.
void remove_from(const std::string& cwd, const std::optional<std::string>& home,
                 const std::string& storage_root) {
  const fs::path before = fs::current_path();
  fs::current_path(cwd);
  remove_legacy_snapshots_dir(home, storage_root);
  fs::current_path(before);
}

// Which HOME values lead to a removal, and what a removal takes.
TEST(LegacySnapshotsDirTest, RemovesOnlyARealLegacyDirectoryUnderAnAbsoluteHome) {
  enum class Setup { kDirectory, kFile, kLinkToDirectory };
  const struct {
    std::string_view name;
    std::optional<std::string> home;  // "<home>" stands for the fixture's home directory
    Setup setup;
    bool legacy_survives;
  } cases[] = {
      {"HOME unset", std::nullopt, Setup::kDirectory, true},
      {"HOME empty", "", Setup::kDirectory, true},
      {"HOME relative", "rel", Setup::kDirectory, true},
      {"a directory", "<home>", Setup::kDirectory, false},
      {"a regular file", "<home>", Setup::kFile, true},
      {"a link to a directory", "<home>", Setup::kLinkToDirectory, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home, cwd, elsewhere, storage;
    // The legacy path under the real home, and where an empty or relative HOME would aim it.
    const std::string legacy = home / ".quokka/snapshots";
    const std::vector<std::string> decoys = {cwd / ".quokka/snapshots",
                                             cwd / "rel/.quokka/snapshots"};
    for (const auto& d : decoys) testing::write_file(d + "/keep", "k");
    switch (c.setup) {
      case Setup::kDirectory:
        testing::write_file(legacy + "/codebases/x/objects/o", "o");
        ASSERT_EQ(::symlink(elsewhere.path().c_str(), (legacy + "/inner-link").c_str()), 0);
        break;
      case Setup::kFile:
        testing::write_file(legacy, "a file");
        break;
      case Setup::kLinkToDirectory:
        testing::make_dirs(home / ".quokka");
        ASSERT_EQ(::symlink(elsewhere.path().c_str(), legacy.c_str()), 0);
        break;
    }
    testing::write_file(elsewhere / "target-file", "t");
    std::optional<std::string> h = c.home;
    if (h == "<home>") h = home.path();

    remove_from(cwd.path(), h, storage.path());

    EXPECT_EQ(exists_no_follow(legacy), c.legacy_survives);
    for (const auto& d : decoys) EXPECT_TRUE(exists_no_follow(d + "/keep")) << d;
    EXPECT_TRUE(exists_no_follow(elsewhere / "target-file"));  // links are never followed
  }
}

// The storage root at the legacy path, below it, or reached through a link into it: kept.
TEST(LegacySnapshotsDirTest, NeverRemovesTheLiveStorage) {
  TempDir home, other;
  const std::string legacy = home / ".quokka/snapshots";
  testing::write_file(legacy + "/codebases/c/HEAD", "x");
  ASSERT_EQ(::symlink(legacy.c_str(), (other / "link").c_str()), 0);
  for (const std::string& root : {legacy, legacy + "/", legacy + "/inner", other / "link",
                                  other / "link/below", home / ".quokka/../.quokka/snapshots"}) {
    SCOPED_TRACE(root);
    remove_legacy_snapshots_dir(home.path(), root);
    EXPECT_TRUE(exists_no_follow(legacy + "/codebases/c/HEAD"));
  }
  // A sibling storage root does not protect it.
  remove_legacy_snapshots_dir(home.path(), home / ".quokka/snapshots-new");
  EXPECT_FALSE(exists_no_follow(legacy));
}

}  // namespace
}  // namespace vorlan::manager
