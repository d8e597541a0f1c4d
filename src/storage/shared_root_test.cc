/*
 * Publishes, parses, adopts and locks against real files in a temporary directory, so the results
 * depend on what reaches the disk and not on mocks. The tests that touch the disk each build their
 * own SharedRoot in their own directory; only the constant marker is shared. Publishing is checked
 * through the reader and through the raw text, parsing through strings alone, and adoption through
 * files written by hand, so that one condition at a time can be broken. The lease test relies on
 * scope to decide when a lock is given up.
 */
#include "src/storage/shared_root.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace vorlan::storage {
namespace {

// Serves both as input, through to_text(), and as the expected result. The publishing test passes
// the same key, hash, count and index time, so its result may differ from this in published_at
// only.
const BaselineMarker kMarker{.root_key = "proj-0123abcd",
                             .ignore_config_hash = "00ff00ff00ff00ff",
                             .index_entry_count = 42,
                             .published_at = 1700000000,
                             .index_written_at = 1690000000};

// Publishing writes a byte copy of the index and a marker that reads back with the same values,
// through a temporary file that does not stay behind.
TEST(SharedRootTest, PublishesAndReadsBack) {
  testing::TempDir tmp;
  // Nothing creates this directory beforehand, and copying the index is the first step of
  // publishing, so the test also covers a first publish into a root that does not exist yet.
  SharedRoot root("proj-0123abcd", tmp / "roots/proj-0123abcd");
  testing::write_file(tmp / "secondary-index", "DIRC index bytes");
  ::chmod((tmp / "secondary-index").c_str(), 0640);
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(
      root.write_baseline_and_marker(tmp / "secondary-index", 42, "00ff00ff00ff00ff", 1690000000)
          .has_value());

  EXPECT_EQ(testing::read_file(root.path() + "/secondary-index-baseline"), "DIRC index bytes");
  struct stat st;
  ASSERT_EQ(::stat((root.path() + "/baseline.marker").c_str(), &st), 0);
  // The two modes differ on purpose: the marker is expected to be private to its owner, while the
  // index copy is expected to carry over the 0640 set on the source.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((root.path() + "/secondary-index-baseline").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  for (const auto& e : std::filesystem::directory_iterator(root.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
  }

  auto marker = root.read_baseline_marker();
  ASSERT_TRUE(marker.has_value());
  // The publishing time comes from the clock and cannot be known in advance, so it is taken from
  // the marker itself here and checked against a time range below.
  BaselineMarker expected = kMarker;
  expected.published_at = marker->published_at;
  EXPECT_EQ(*marker, expected);
  // Both bounds are cut to whole seconds just as the marker's time is. With a start at
  // 1700000000.9 and publishing at 1700000000.95, the marker holds 1700000000, which would wrongly
  // fall before an uncut start.
  auto secs = [](auto t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  EXPECT_GE(marker->published_at, secs(before));
  EXPECT_LE(marker->published_at, secs(std::chrono::system_clock::now()));
  // The parser accepts the fields in a different order and with extra spaces, so reading back
  // would not notice a changed layout; comparing the exact text does.
  EXPECT_EQ(testing::read_file(root.path() + "/baseline.marker"),
            "root_key=proj-0123abcd\nignore_config_hash=00ff00ff00ff00ff\nindex_entry_count=42\n"
            "published_at=" +
                std::to_string(marker->published_at) + "\nindex_written_at=1690000000\n");

  // A failed copy leaves both files as they were.
  EXPECT_FALSE(root.write_baseline_and_marker(tmp / "missing-index", 1, "other", 0).has_value());
  // The failed call passed a count of 1 and the fingerprint "other", so a marker written in spite
  // of the error would show up as a difference here.
  EXPECT_EQ(root.read_baseline_marker(), marker);
  EXPECT_EQ(testing::read_file(root.path() + "/secondary-index-baseline"), "DIRC index bytes");
}

// For a repeated key the last line decides, even when its value is bad: a good published_at
// followed by "soon" is rejected, while "soon" followed by a good one is accepted. Unknown keys
// and lines without an equals sign are skipped, but a missing field rejects the whole marker.
TEST(SharedRootTest, MarkerParsingIsLenientButComplete) {
  // The text ends with a newline, so whatever a case appends starts a line of its own and acts as
  // a later duplicate of a key.
  const std::string good = kMarker.to_text();
  // An expected nullopt means that the text is rejected. The count that is too big is 2^64, one
  // more than the largest value of the unsigned 64-bit field.
  const struct {
    std::string_view what;
    std::string text;
    std::optional<BaselineMarker> expected;
  } cases[] = {
      {"as written", good, kMarker},
      {"reordered, indented, blank lines, CRLF, other keys",
       "  index_written_at = 1690000000\r\n\r\nversion=3\nno equals sign\n"
       "published_at=1700000000\r\n\t ignore_config_hash=00ff00ff00ff00ff\n"
       "index_entry_count =42\nroot_key= proj-0123abcd",
       kMarker},
      {"missing index_written_at",
       "root_key=proj-0123abcd\nignore_config_hash=00ff00ff00ff00ff\nindex_entry_count=42\n"
       "published_at=1700000000\n",
       std::nullopt},
      {"negative count", good + "index_entry_count=-5\n", std::nullopt},
      {"letter after digits", good + "published_at=12a\n", std::nullopt},
      {"valid then a word", good + "published_at=soon\n", std::nullopt},
      {"a word then valid", "published_at=soon\n" + good, kMarker},
      {"count too big", good + "index_entry_count=18446744073709551616\n", std::nullopt},
      {"keys are case sensitive", good + "Published_At=1\n", kMarker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(BaselineMarker::parse(c.text), c.expected);
  }
  // A leading plus sign is accepted even for the unsigned count, and a minus sign for the time,
  // which is signed.
  auto signs = BaselineMarker::parse(good + "index_entry_count=+7\npublished_at=-3\n");
  ASSERT_TRUE(signs.has_value());
  EXPECT_EQ(signs->index_entry_count, 7u);
  EXPECT_EQ(signs->published_at, -3);
  // A text field counts as present once its key appears, so an empty value replaces the earlier
  // one and does not make the marker incomplete.
  auto empty_values = BaselineMarker::parse(good + "root_key=\nignore_config_hash=\n");
  ASSERT_TRUE(empty_values.has_value());
  EXPECT_EQ(empty_values->root_key, "");
}

TEST(SharedRootTest, AdoptsOnlyAMatchingCompleteBaseline) {
  testing::TempDir tmp;
  SharedRoot root("k", tmp.path());
  EXPECT_FALSE(root.try_adopt_baseline(kMarker.ignore_config_hash).has_value());
  testing::write_file(tmp / "baseline.marker", kMarker.to_text());
  testing::write_file(tmp / "secondary-index-baseline", "DIRC");

  auto info = root.try_adopt_baseline(kMarker.ignore_config_hash);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->path, tmp / "secondary-index-baseline");
  EXPECT_EQ(info->marker, kMarker);
  // Both files are still in place and readable, so the different fingerprint is the only reason
  // for refusal.
  EXPECT_FALSE(root.try_adopt_baseline("0123456789abcdef").has_value());

  // The parser would skip an unknown key, so only the comparison of the text with its lossy UTF-8
  // form can reject this marker.
  testing::write_file(tmp / "baseline.marker", kMarker.to_text() + "junk=\xff\xfe\n");
  EXPECT_FALSE(root.read_baseline_marker().has_value()) << "not UTF-8";
  // Puts a good marker back first, which leaves the missing index copy as the only possible reason
  // for the refusal below.
  testing::write_file(tmp / "baseline.marker", kMarker.to_text());
  std::filesystem::remove(tmp / "secondary-index-baseline");
  EXPECT_FALSE(root.try_adopt_baseline(kMarker.ignore_config_hash).has_value());
}

// Leases exclude each other, also within one process, until released.
TEST(SharedRootTest, LeasesExcludeEachOther) {
  testing::TempDir tmp;
  SharedRoot root("k", tmp.path());
  {
    auto first = MaintenanceLease::try_acquire(root);
    ASSERT_TRUE(first.has_value() && first->has_value());
    auto second = MaintenanceLease::try_acquire(root);
    // The outer result tells whether the attempt itself worked, the inner optional whether the
    // lock was obtained. A lock held elsewhere is therefore a success with nothing inside, not an
    // error.
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->has_value());
    // This call waits for its lock, so if the two leases ever shared a file the test would hang
    // here instead of failing.
    auto init = InitLease::acquire(root);  // another lock file: not blocked
    EXPECT_TRUE(init.has_value());
  }
  // The leases of the block above were destroyed at its closing brace, which is what makes the
  // lock free again.
  auto again = MaintenanceLease::try_acquire(root);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->has_value());
  // Releasing a lock leaves its file in place. If release removed it, one program could hold the
  // deleted file while another locked a new one under the same name.
  for (const char* name : {"init.lock", "maintenance.lock"}) {
    EXPECT_TRUE(std::filesystem::exists(tmp / name)) << name;
  }
}

}  // namespace
}  // namespace vorlan::storage
