/*
 * Exercises open_codebase_storage on real scratch directories. The first test opens a publisher
 * codebase and writes baselines through its shared root, then opens further codebases of the same
 * tree and base directory, crossing the state of their own index with the fingerprint in the
 * marker. The second makes the index path unreadable and expects the open to fail.
 */
#include "src/scan/codebase_storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "src/git/index_file.h"
#include "src/scan/ignore_defaults.h"
#include "tests/support/testing.h"

namespace vorlan::scan {
namespace {

// Writes a Git index file holding `paths` (no entries: an empty but valid index).
void write_index(const std::string& path, std::initializer_list<const char*> paths) {
  git::IndexFile index = git::IndexFile::empty(path);
  for (const char* p : paths) {
    index.append(p, git::IndexEntry{.stat = StatData{.mtime_secs = 1700000000, .size = 1},
                                    .id = git::ObjectId::empty_blob(),
                                    .mode = git::IndexEntry::kModeFile});
  }
  // The Git index format keeps entries ordered by path, whatever order the caller listed them in.
  index.sort_entries();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A failed ASSERT leaves only this helper; the calling test records the failure and carries on.
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(index.write(fd).has_value());
  ::close(fd);
}

// A baseline is offered only to a codebase without index entries of its own, and only when it
// was published for the same ignore configuration.
TEST(CodebaseStorageTest, OffersAMatchingBaselineOnlyToAnEmptyIndex) {
  testing::TempDir tmp;
  testing::make_dirs(tmp / "tree");
  const std::string base = tmp / "base";
  // All configurations share `base`, which lets separate codebases of one tree meet in the same
  // shared root.
  auto config = [&](const std::string& uuid, std::vector<std::string> extra) {
    SnapshotterConfig c;
    c.base_dir = base;
    c.codebase_uuid = uuid;
    c.ignore.extra_patterns = std::move(extra);
    return c;
  };
  // Only the ignore part enters the hash, so the uuid "x" has no effect here.
  const std::string ours = ignore_config_hash(config("x", {}).ignore);
  const std::string other = ignore_config_hash(config("x", {"*.log"}).ignore);
  // With equal fingerprints the "other configuration" case could not tell a match from a mismatch.
  ASSERT_NE(ours, other);

  // The publisher: a codebase of the same tree with two entries.
  auto publisher = open_codebase_storage(tmp / "tree", config("publisher", {}));
  ASSERT_TRUE(publisher.has_value()) << publisher.error().message();
  const std::string published = tmp / "published-index";
  // Two entries, matching the count of 2 given with the marker below and expected back from the
  // offered baseline.
  write_index(published, {"a.txt", "b.txt"});

  enum class Own { kNone, kEmpty, kEntries, kCorrupt };
  const struct {
    std::string_view what;
    Own own;
    std::string marker_fingerprint;
    bool offered;
  } cases[] = {
      {"no index, same configuration", Own::kNone, ours, true},
      {"no index, other configuration", Own::kNone, other, false},
      {"index without entries, same configuration", Own::kEmpty, ours, true},
      {"corrupt index (recovered empty), same configuration", Own::kCorrupt, ours, true},
      {"index with entries, same configuration", Own::kEntries, ours, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Published anew for every case: the second case leaves a marker with `other`, and the third
    // must find `ours` again.
    ASSERT_TRUE(publisher->shared_root
                    .write_baseline_and_marker(published, 2, c.marker_fingerprint, 1690000000)
                    .has_value());
    // A fresh uuid, "cb-0" to "cb-4", keeps an index planted for one case out of the next.
    const std::string uuid = "cb-" + std::to_string(n++);
    const std::string own_index = base + "/codebases/" + uuid + "/secondary-index";
    // The index is planted before the codebase is first opened, and O_CREAT makes the file but not
    // its parent directories.
    testing::make_dirs(base + "/codebases/" + uuid);
    switch (c.own) {
      case Own::kNone:
        break;
      case Own::kEmpty:
        write_index(own_index, {});
        break;
      case Own::kEntries:
        write_index(own_index, {"mine.txt"});
        break;
      case Own::kCorrupt:
        testing::write_file(own_index, "not an index");
        break;
    }
    auto opened = open_codebase_storage(tmp / "tree", config(uuid, {}));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(opened->shared_root.path(), publisher->shared_root.path());
    EXPECT_EQ(opened->secondary_index.index().entries().size(), c.own == Own::kEntries ? 1u : 0u);
    // Fatal on a mismatch, so the block below dereferences `baseline` only when it is set.
    ASSERT_EQ(opened->baseline.has_value(), c.offered);
    if (c.offered) {
      EXPECT_EQ(opened->baseline->path,
                publisher->shared_root.path() + "/secondary-index-baseline");
      EXPECT_EQ(opened->baseline->marker.index_entry_count, 2u);
      EXPECT_EQ(opened->baseline->marker.ignore_config_hash, ours);
    }
    if (c.own == Own::kEntries) {
      // Loaded again from disk, which checks the file itself and not just the index held in
      // memory.
      EXPECT_EQ(git::IndexFile::load(own_index).value().entries().size(), 1u) << "kept as it was";
    }
  }
}

// An index that cannot be read ends the open with the index's error.
TEST(CodebaseStorageTest, UnreadableIndexFailsTheOpen) {
  testing::TempDir tmp;
  testing::make_dirs(tmp / "tree");
  SnapshotterConfig config;
  config.base_dir = tmp / "base";
  config.codebase_uuid = "u";
  // A directory in the index file's place cannot be read as a file.
  testing::make_dirs(tmp / "base/codebases/u/secondary-index");
  // Unlike corrupt content, which the test above sees recovered as an empty index, a failed read
  // is passed on to the caller.
  auto opened = open_codebase_storage(tmp / "tree", config);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(),
            "failed to read index at " + (tmp / "base/codebases/u/secondary-index"));
}

}  // namespace
}  // namespace vorlan::scan
