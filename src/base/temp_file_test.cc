#include "src/base/temp_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "src/base/file_lock.h"
#include "tests/support/testing.h"

namespace vorlan::base {
namespace {

// Names are ".tmp" plus six letters or digits, created 0600 and distinct from each other.
TEST(TempFileTest, CreatesFreshPrivateFiles) {
  testing::TempDir dir;
  std::set<std::string> names;
  std::vector<TempFile> files;
  for (int i = 0; i < 50; ++i) {
    auto f = TempFile::create(dir.path());
    ASSERT_TRUE(f.has_value()) << f.error().message();
    const std::string name = f->path().substr(dir.path().size() + 1);
    EXPECT_TRUE(name.size() == 10 && name.starts_with(".tmp") &&
                std::all_of(name.begin() + 4, name.end(),
                            [](unsigned char ch) { return std::isalnum(ch) != 0; }))
        << name;
    EXPECT_EQ(f->path(), dir / name);
    struct stat st {};
    ASSERT_EQ(::fstat(f->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    names.insert(name);
    files.push_back(std::move(*f));
  }
  EXPECT_EQ(names.size(), 50u);
  files.clear();  // destruction removes every file not persisted
  EXPECT_EQ(::rmdir(dir.path().c_str()), 0);
  testing::make_dirs(dir.path());  // for TempDir's own clean-up
}

// persist renames over the target; a failed persist and a dropped file leave nothing behind.
TEST(TempFileTest, PersistReplacesTargetOrRemovesItself) {
  testing::TempDir dir;
  testing::write_file(dir / "target", "old");
  {
    TempFile f = *TempFile::create(dir.path());
    ASSERT_EQ(::write(f.fd(), "new", 3), 3);
    const std::string path = f.path();
    ASSERT_TRUE(std::move(f).persist(dir / "target").has_value());
    EXPECT_EQ(testing::read_file(dir / "target"), "new");
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
  }
  {
    TempFile f = *TempFile::create(dir.path());
    const std::string path = f.path();
    const auto r = std::move(f).persist(dir / "no/such/dir/target");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), IoErrorKind::kNotFound);
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
  }
  const auto missing = TempFile::create(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), IoErrorKind::kNotFound);
}

// A temporary file being written is held until it is persisted: the clean-up of what dead writers
// left spares it; a drop removes it as before.
TEST(TempFileTest, ALiveTemporaryFileSurvivesTheCleanUp) {
  testing::TempDir dir;
  TempFile f = *TempFile::create(dir.path());
  ASSERT_EQ(::write(f.fd(), "pack", 4), 4);
  EXPECT_FALSE(remove_unless_held(f.path()));
  ASSERT_TRUE(std::move(f).persist(dir / "pack-1.pack").has_value());
  EXPECT_EQ(testing::read_file(dir / "pack-1.pack"), "pack");
}

}  // namespace
}  // namespace vorlan::base
