#include "src/base/in_its_place.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace vorlan::base {
namespace {

// Each kind of entry is named as the line on standard error shows it; a link is not followed,
// and nothing is said where nothing lies.
TEST(InItsPlaceTest, WhatLiesAtAPathIsNamedWithoutFollowingALink) {
  testing::TempDir tmp;
  const std::string dir = tmp / "dir";
  testing::make_dirs(dir);
  const struct {
    std::string_view name;
    std::function<void(const std::string&)> make;
    std::optional<std::string> what;
  } cases[] = {
      {"directory", [](const std::string& p) { testing::make_dirs(p); }, "a directory"},
      {"regular file", [](const std::string& p) { testing::write_file(p, "x"); }, "a regular file"},
      {"link to a directory",
       [&](const std::string& p) { ASSERT_EQ(::symlink(dir.c_str(), p.c_str()), 0); },
       "a symbolic link"},
      {"named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "a named pipe"},
      {"nothing", [](const std::string&) {}, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp / ("e" + std::to_string(n++));
    c.make(path);
    EXPECT_EQ(what_lies_at(path), c.what);
  }
}

// A regular file stands in a lock file's way only when this user may not open it as the lock
// is opened (for reading, or for writing); anything else that is not a regular file always does.
// Permissions bind users other than root only.
TEST(InItsPlaceTest, AFileStandsInTheWayWhenItCannotBeOpened) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  testing::TempDir tmp;
  const struct {
    std::string_view name;
    std::function<void(const std::string&)> make;
    bool for_writing;
    std::optional<std::string> what;
  } cases[] = {
      {"file", [](const std::string& p) { testing::write_file(p, "x"); }, true, std::nullopt},
      {"file without permissions",
       [](const std::string& p) {
         testing::write_file(p, "x");
         ASSERT_EQ(::chmod(p.c_str(), 0), 0);
       },
       false, std::string(kUnopenableFile)},
      {"read-only file, read",
       [](const std::string& p) {
         testing::write_file(p, "x");
         ASSERT_EQ(::chmod(p.c_str(), 0444), 0);
       },
       false, std::nullopt},
      {"read-only file, written",
       [](const std::string& p) {
         testing::write_file(p, "x");
         ASSERT_EQ(::chmod(p.c_str(), 0444), 0);
       },
       true, std::string(kUnopenableFile)},
      {"directory", [](const std::string& p) { testing::make_dirs(p); }, false, "a directory"},
      {"named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true,
       "a named pipe"},
      {"nothing", [](const std::string&) {}, false, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp / ("e" + std::to_string(n++));
    c.make(path);
    EXPECT_EQ(what_is_in_the_way(path, c.for_writing), c.what);
  }
}

// The cause says what failed and what lies in the way; it is found at any depth of a chain, and
// a chain without one finds none.
TEST(InItsPlaceTest, TheCauseIsFoundAnywhereInAChain) {
  const CausePtr in_place =
      in_its_place("unable to create /s/secondary-index.lock", "/s/secondary-index.lock",
                   "a directory", "IndexStoreError");
  EXPECT_EQ(in_place->message(),
            "unable to create /s/secondary-index.lock: a directory is in its place");
  EXPECT_EQ(in_place->debug(),
            "IndexStoreError(\"unable to create /s/secondary-index.lock: a directory is in its "
            "place\")");

  const CausePtr chain = make_cause("outer", make_cause("middle", in_place));
  const InItsPlace* found = find_in_its_place(*chain);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->path(), "/s/secondary-index.lock");
  EXPECT_EQ(found->what(), "a directory");
  EXPECT_EQ(find_in_its_place(*in_place), in_place.get());
  EXPECT_EQ(find_in_its_place(*make_cause("outer", make_cause("inner"))), nullptr);
}

}  // namespace
}  // namespace vorlan::base
