#include "src/git/index_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/git/ewah_bitmap.h"
#include "src/git/sha1.h"
#include "tests/support/bounded_run.h"
#include "tests/support/ls_files.h"
#include "tests/support/testing.h"

namespace vorlan::git {
namespace {

using testing::git;
using testing::LsFilesEntry;
using testing::TempDir;
using testing::write_file;

// The flag bits that an index file carries; git's listing adds in-memory bits of its own.
constexpr uint32_t kFileFlags = IndexEntry::kAssumeValid | IndexEntry::kExtended |
                                IndexEntry::kStageMask | IndexEntry::kExtendedFlags;

std::vector<LsFilesEntry> listing(const IndexFile& index) {
  std::vector<LsFilesEntry> out;
  for (const IndexEntry& e : index.entries()) {
    out.push_back(LsFilesEntry{
        .mode = e.mode,
        .id = e.id.hex(),
        .stage = e.stage(),
        .path = std::string(index.path(e)),
        .ctime_secs = e.stat.ctime_secs,
        .ctime_nsecs = e.stat.ctime_nsecs,
        .mtime_secs = e.stat.mtime_secs,
        .mtime_nsecs = e.stat.mtime_nsecs,
        .dev = e.stat.dev,
        .ino = e.stat.ino,
        .uid = e.stat.uid,
        .gid = e.stat.gid,
        .size = e.stat.size,
        .flags = e.flags & kFileFlags,
    });
  }
  return out;
}

std::vector<LsFilesEntry> git_listing(const std::string& repo, const std::string& index_file,
                                      bool sparse) {
  auto entries = testing::git_ls_files(repo, index_file, sparse);
  for (auto& e : entries) e.flags &= kFileFlags;
  return entries;
}

IndexWriteOutcome write_index(const IndexFile& index, const std::string& path, uint32_t version) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  auto outcome = index.write(fd, version);
  ::close(fd);
  EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
  return outcome.value_or(IndexWriteOutcome{});
}

// Files added to an index get an old modification time, so that no entry is racily clean and
// git keeps the stat data it read.
void write_old(const std::string& path, std::string_view bytes) {
  write_file(path, bytes);
  const struct timespec times[2] = {{1600000000, 5}, {1600000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string init_repo(const TempDir& dir, const std::vector<std::string>& config = {}) {
  const std::string repo = dir / "repo";
  testing::make_dirs(repo);
  git(repo, {"init", "-q"});
  for (size_t i = 0; i + 1 < config.size(); i += 2) git(repo, {"config", config[i], config[i + 1]});
  return repo;
}

struct GitIndexCase {
  const char* name;
  // Builds a repository in the directory and returns its work tree.
  std::function<std::string(const TempDir&)> build;
  uint32_t version;  // the version git wrote, so that each case tests what it says
  bool sparse = false;
};

const GitIndexCase kGitIndexes[] = {
    {"version 2 with files, an executable and a symlink",
     [](const TempDir& d) {
       const std::string r = init_repo(d);
       write_old(r + "/a.txt", "a\n");
       write_old(r + "/dir/sub/b.txt", "b\n");
       write_old(r + "/run.sh", "#!/bin/sh\n");
       ::chmod((r + "/run.sh").c_str(), 0755);
       EXPECT_EQ(::symlink("a.txt", (r + "/link").c_str()), 0);
       git(r, {"add", "-A"});
       return r;
     },
     2},
    {"version 3 with intent-to-add and skip-worktree",
     [](const TempDir& d) {
       const std::string r = init_repo(d);
       write_old(r + "/kept", "k\n");
       write_old(r + "/skipped", "s\n");
       write_old(r + "/later", "l\n");
       git(r, {"add", "kept", "skipped"});
       git(r, {"add", "-N", "later"});
       git(r, {"update-index", "--skip-worktree", "skipped"});
       return r;
     },
     3},
    {"version 4",
     [](const TempDir& d) {
       const std::string r = init_repo(d, {"index.version", "4"});
       for (const char* p : {"src/alpha.c", "src/alphabet.c", "src/beta/x.c", "zeta", "a"}) {
         write_old(r + "/" + p, p);
       }
       git(r, {"add", "-A"});
       return r;
     },
     4},
    {"split index with deletions, replacements and additions",
     [](const TempDir& d) {
       const std::string r = init_repo(d, {"splitIndex.maxPercentChange", "100"});
       for (int i = 10; i < 40; ++i) write_old(fmt::format("{}/f{}", r, i), std::to_string(i));
       git(r, {"add", "-A"});
       git(r, {"update-index", "--split-index"});
       write_old(r + "/f20", "changed");
       write_old(r + "/f20a", "added");
       git(r, {"add", "f20", "f20a"});
       git(r, {"rm", "-q", "--cached", "f30"});
       return r;
     },
     2},
    {"split index in version 4",
     [](const TempDir& d) {
       const std::string r =
           init_repo(d, {"splitIndex.maxPercentChange", "100", "index.version", "4"});
       for (int i = 10; i < 40; ++i) write_old(fmt::format("{}/f{}", r, i), std::to_string(i));
       git(r, {"add", "-A"});
       git(r, {"update-index", "--split-index"});
       write_old(r + "/f20", "changed");
       write_old(r + "/f20a", "added");
       git(r, {"add", "f20", "f20a"});
       git(r, {"rm", "-q", "--cached", "f11"});
       return r;
     },
     4},
    {"sparse index",
     [](const TempDir& d) {
       const std::string r = init_repo(d);
       write_old(r + "/in/x", "x\n");
       write_old(r + "/out/deep/y", "y\n");
       write_old(r + "/top", "t\n");
       git(r, {"add", "-A"});
       git(r, {"commit", "-qm", "base"});
       git(r, {"sparse-checkout", "set", "--cone", "--sparse-index", "in"});
       return r;
     },
     3, true},
    {"merge conflict",
     [](const TempDir& d) {
       const std::string r = init_repo(d);
       write_old(r + "/f", "base\n");
       git(r, {"add", "f"});
       git(r, {"commit", "-qm", "base"});
       git(r, {"checkout", "-qb", "other"});
       write_old(r + "/f", "other\n");
       git(r, {"commit", "-qam", "other"});
       git(r, {"checkout", "-q", "-"});
       write_old(r + "/f", "ours\n");
       git(r, {"commit", "-qam", "ours"});
       testing::git_may_fail(r, {"merge", "-q", "other"});
       return r;
     },
     2},
    {"5,000-byte path and a non-UTF-8 name",
     [](const TempDir& d) {
       const std::string r = init_repo(d);
       write_old(r + "/\xff\xfe-name", "n\n");
       git(r, {"add", "-A"});
       const std::string id = git(r, {"hash-object", "-w", "--stdin"}, "long\n").out.substr(0, 40);
       std::string long_path;
       while (long_path.size() < 4900) long_path += std::string(99, 'd') + "/";
       long_path += std::string(5000 - long_path.size(), 'f');
       git(r, {"update-index", "--add", "--cacheinfo", "100644," + id + "," + long_path});
       return r;
     },
     2},
};

// Every kind of index git writes reads as git itself lists it, and what we write back lists the
// same in git and passes its checksum test.
TEST(IndexFileTest, ReadsAndRewritesWhatGitWrites) {
  for (const auto& c : kGitIndexes) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string repo = c.build(dir);
    const std::string index_path = repo + "/.git/index";
    auto index = IndexFile::load(index_path);
    ASSERT_TRUE(index.has_value()) << index.error().message();
    const auto expected = git_listing(repo, "", c.sparse);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(listing(*index), expected);
    EXPECT_EQ(index->is_sparse(), c.sparse);
    EXPECT_EQ(index->version(), c.version);
    EXPECT_EQ(std::ranges::any_of(
                  expected, [](const auto& e) { return e.mode == IndexEntry::kModeSparseDir; }),
              c.sparse);

    const std::string copy = dir / "copy-index";
    const IndexWriteOutcome outcome = write_index(*index, copy, index->version());
    EXPECT_EQ(outcome.version, index->version());
    EXPECT_EQ(git_listing(repo, copy, c.sparse), expected);
    const auto fsck =
        testing::git_may_fail(repo, {"fsck", "--no-dangling"}, {}, {"GIT_INDEX_FILE=" + copy});
    EXPECT_EQ(fsck.err.find("bad index file sha1 signature"), std::string::npos) << fsck.err;
    EXPECT_EQ(fsck.err.find("index file corrupt"), std::string::npos) << fsck.err;
    auto again = IndexFile::load(copy);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->checksum(), outcome.checksum);
    EXPECT_EQ(listing(*again), expected);
  }
}

// A load that keeps some paths holds exactly those entries of the whole load, in every kind of
// index git writes; in version 4 a kept entry's name may build on a left-out one's.
TEST(IndexFileTest, FilteredLoadKeepsExactlyTheChosenEntries) {
  for (const auto& c : kGitIndexes) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string repo = c.build(dir);
    const std::string index_path = repo + "/.git/index";
    auto whole = IndexFile::load(index_path);
    ASSERT_TRUE(whole.has_value()) << whole.error().message();
    // Every other path, by position in the whole index.
    std::set<std::string> chosen;
    for (size_t i = 0; i < whole->entries().size(); i += 2) {
      chosen.insert(std::string(whole->path(whole->entries()[i])));
    }
    std::vector<LsFilesEntry> expected;
    for (const auto& e : listing(*whole)) {
      if (chosen.contains(e.path)) expected.push_back(e);
    }
    const int fd = ::open(index_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto part = IndexFile::load_from(
        fd, index_path, [&](std::string_view p) { return chosen.contains(std::string(p)); });
    ::close(fd);
    ASSERT_TRUE(part.has_value()) << part.error().message();
    EXPECT_EQ(listing(*part), expected);
    EXPECT_EQ(part->version(), c.version);
  }
}

// The split cases above must really be split, with both bitmaps in use; otherwise they prove
// nothing about folding in the shared index.
TEST(IndexFileTest, SplitCasesUseASharedIndex) {
  for (const size_t case_no : {3, 4}) {
    SCOPED_TRACE(kGitIndexes[case_no].name);
    TempDir dir;
    const std::string repo = kGitIndexes[case_no].build(dir);
    const std::string bytes = testing::read_file(repo + "/.git/index");
    // The link extension: its header, the shared index's id, the delete and replace bitmaps.
    const size_t link = bytes.rfind("link");
    ASSERT_NE(link, std::string::npos);
    std::string_view bitmaps = std::string_view(bytes).substr(link + 8 + 20);
    for (const char* which : {"delete", "replace"}) {
      SCOPED_TRACE(which);
      auto bits = decode_ewah(bitmaps, 64);
      ASSERT_TRUE(bits.has_value()) << bits.error();
      EXPECT_GT(std::count(bits->begin(), bits->end(), true), 0);
    }
    auto index = IndexFile::load(repo + "/.git/index");
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->entries().size(), 30u);  // 30 files, one removed, one added
    EXPECT_FALSE(index->find(case_no == 3 ? "f30" : "f11").has_value());
    EXPECT_TRUE(index->find("f20a").has_value());
  }
}

// Git skips an end-of-entries marker that does not check out without a word, so it is checked
// here: it must give where the entries end and the SHA-1 of the extension headers before it.
TEST(IndexFileTest, SparseIndexGetsAValidEndOfEntriesMarker) {
  TempDir dir;
  const GitIndexCase& sparse = kGitIndexes[5];
  ASSERT_TRUE(sparse.sparse);
  const std::string repo = sparse.build(dir);
  auto index = IndexFile::load(repo + "/.git/index");
  ASSERT_TRUE(index.has_value()) << index.error().message();
  const std::string copy = dir / "copy";
  write_index(*index, copy, 2);
  const std::string bytes = testing::read_file(copy);
  const size_t eoie = bytes.size() - 20 - 32;
  ASSERT_EQ(bytes.substr(eoie, 8), std::string("EOIE\0\0\0\x18", 8));
  const auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  std::string headers;
  for (size_t at = be32(eoie + 8); at < eoie; at += 8 + be32(at + 4)) {
    headers += bytes.substr(at, 8);
  }
  EXPECT_EQ(headers, std::string("sdir\0\0\0\0", 8));
  EXPECT_EQ(bytes.substr(eoie + 12, 20), sha1(headers)->raw());
}

// A cached tree read from disk is not kept: we would not keep it up to date, and git would
// believe it.
TEST(IndexFileTest, DropsTheCachedTree) {
  TempDir dir;
  const std::string repo = init_repo(dir);
  write_old(repo + "/d/f", "f\n");
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-qm", "c"});
  ASSERT_NE(testing::read_file(repo + "/.git/index").find("TREE"), std::string::npos);
  auto index = IndexFile::load(repo + "/.git/index");
  ASSERT_TRUE(index.has_value());
  const std::string copy = dir / "copy";
  write_index(*index, copy, 2);
  EXPECT_EQ(testing::read_file(copy).find("TREE"), std::string::npos);
}

IndexEntry file_entry(uint32_t size) {
  IndexEntry e;
  e.mode = IndexEntry::kModeFile;
  e.id = ObjectId::empty_blob();
  e.stat.size = size;
  e.stat.mtime_secs = 1700000000;
  return e;
}

// Our own secondary index holds paths below ".git/", which git never stores; they must survive
// a round trip through our writer and through git.
TEST(IndexFileTest, WritesEntriesInEveryVersion) {
  TempDir dir;
  const std::string repo = init_repo(dir);
  for (uint32_t version : {2u, 3u, 4u}) {
    SCOPED_TRACE(version);
    IndexFile index = IndexFile::empty(dir / "ours");
    index.append(".git/config", file_entry(1));
    index.append("dir/sub/file", file_entry(2));
    index.append("dir/sub", file_entry(3));
    index.append("a", file_entry(4));
    IndexEntry skipped = file_entry(5);
    skipped.flags = IndexEntry::kSkipWorktree;
    index.append("skip", skipped);
    index.sort_entries();
    const IndexWriteOutcome outcome = write_index(index, index.file_path(), version);
    EXPECT_EQ(outcome.version, std::max(version, 3u));
    auto loaded = IndexFile::load(index.file_path());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->version(), outcome.version);
    std::vector<LsFilesEntry> expected = listing(index);
    for (auto& e : expected) {
      if (e.flags & IndexEntry::kExtendedFlags) e.flags |= IndexEntry::kExtended;
    }
    EXPECT_EQ(listing(*loaded), expected);
    EXPECT_EQ(git_listing(repo, index.file_path(), false), expected);
  }
}

// Without extended flags we write version 2; removed entries are left out; the sparse marker
// comes with the end-of-entries extension.
TEST(IndexFileTest, WriterKeepsVersionTwoAndLeavesOutRemovedEntries) {
  TempDir dir;
  IndexFile index = IndexFile::empty(dir / "ours");
  index.append("gone", file_entry(1));
  index.append("kept", file_entry(2));
  index.mutable_entries()[0].flags |= IndexEntry::kRemove;
  const IndexWriteOutcome outcome = write_index(index, index.file_path(), 2);
  EXPECT_EQ(outcome.version, 2u);
  const std::string bytes = testing::read_file(index.file_path());
  EXPECT_EQ(bytes.substr(0, 12), std::string("DIRC\0\0\0\2\0\0\0\1", 12));
  EXPECT_EQ(bytes.size(), 12u + 72 + 20);  // one entry of 62 + 4 + 6 bytes, no extension
  EXPECT_EQ(*sha1(std::string_view(bytes).substr(0, bytes.size() - 20)), outcome.checksum);
  auto loaded = IndexFile::load(index.file_path());
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->entries().size(), 1u);
  EXPECT_EQ(loaded->path(loaded->entries()[0]), "kept");
}

// Files that come and go over many passes: the path bytes of dropped entries do not pile up,
// and every entry keeps its own path.
TEST(IndexFileTest, PathBytesOfDroppedEntriesDoNotPileUp) {
  TempDir dir;
  IndexFile index = IndexFile::empty(dir / "i");
  int next = 0;
  auto add = [&](int count) {
    for (int i = 0; i < count; ++i)
      index.append(fmt::format("dir/file-{:06}", next++), file_entry(1));
    index.sort_entries();
  };
  add(100);
  for (int pass = 0; pass < 40; ++pass) {
    // The 60 oldest go (one pass drops none), 60 new ones come.
    for (int i = 0; i < 60 && pass % 7 != 3; ++i)
      index.mutable_entries()[i].flags |= IndexEntry::kRemove;
    index.remove_flagged();
    add(pass % 7 != 3 ? 60 : 0);
    size_t live = 0;
    for (const IndexEntry& e : index.entries()) live += e.path_len;
    ASSERT_LE(index.path_bytes().size(), 2 * live + 60 * 15) << "pass " << pass;
  }
  const int first = next - static_cast<int>(index.entries().size());
  for (size_t i = 0; i < index.entries().size(); ++i) {
    ASSERT_EQ(index.path(index.entries()[i]),
              fmt::format("dir/file-{:06}", first + static_cast<int>(i)));
  }
  index.note_written(write_index(index, index.file_path(), 2));
  auto loaded = IndexFile::load(index.file_path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_EQ(loaded->entries().size(), index.entries().size());
  EXPECT_EQ(loaded->path(loaded->entries().back()), index.path(index.entries().back()));
}

// What the engine does after a snapshot: drop the entries flagged removed, keeping the order of
// the others, write, and remember the version and trailer that the file got.
TEST(IndexFileTest, CompactsAndRecordsWhatWasWritten) {
  TempDir dir;
  IndexFile index = IndexFile::empty(dir / "i");
  for (const char* p : {"a", "b", "c", "d", "e"}) index.append(p, file_entry(1));
  index.mutable_entries()[1].flags |= IndexEntry::kRemove;
  index.mutable_entries()[3].flags |= IndexEntry::kRemove;
  index.mutable_entries()[4].flags |= IndexEntry::kIntentToAdd;
  EXPECT_EQ(index.remove_flagged(), 2u);
  std::vector<std::string> order;
  for (const auto& e : index.entries()) order.emplace_back(index.path(e));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "e"}));
  EXPECT_EQ(index.find("e"), 2u);

  EXPECT_EQ(index.version(), 2u);
  EXPECT_TRUE(index.checksum().is_null());
  index.note_written(write_index(index, index.file_path(), 2));
  auto loaded = IndexFile::load(index.file_path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(index.version(), 3u);  // raised for the intent-to-add entry
  EXPECT_EQ(loaded->version(), 3u);
  EXPECT_EQ(index.checksum(), loaded->checksum());
  EXPECT_EQ(loaded->entries().size(), 3u);
}

TEST(IndexFileTest, FindsEntriesByPathAndStage) {
  TempDir dir;
  IndexFile index = IndexFile::empty(dir / "i");
  for (const char* p : {"b", "a/b", "a0", "a"}) index.append(p, file_entry(0));
  IndexEntry theirs = file_entry(0);
  theirs.flags = 3u << IndexEntry::kStageShift;
  index.append("c", theirs);
  index.sort_entries();
  std::vector<std::string> order;
  for (const auto& e : index.entries()) order.emplace_back(index.path(e));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a/b", "a0", "b", "c"}));
  EXPECT_EQ(index.find("a0"), 2u);
  EXPECT_EQ(index.find("c", 3), 4u);
  EXPECT_FALSE(index.find("c").has_value());
  EXPECT_FALSE(index.find("a/").has_value());
}

// Appended entries end in index order whatever runs they come in: sorted already, a few sorted
// runs (merged), or too many runs to merge (sorted whole); stages and "a" < "a/b" < "a0" too.
TEST(IndexFileTest, SortsAppendedRunsIntoIndexOrder) {
  TempDir dir;
  std::vector<std::string> all;
  for (int i = 0; i < 40; ++i)
    all.push_back("d" + std::to_string(i % 10) + "/f" + std::to_string(i));
  for (const char* p : {"a", "a/b", "a0", "b", "b.c", "b/c"}) all.emplace_back(p);
  std::vector<std::string> sorted = all;
  std::sort(sorted.begin(), sorted.end());
  const auto runs = [&](size_t n) {  // `sorted` dealt into n runs, each in order
    std::vector<std::string> out;
    for (size_t r = 0; r < n; ++r) {
      for (size_t i = r; i < sorted.size(); i += n) out.push_back(sorted[i]);
    }
    return out;
  };
  std::vector<std::string> reversed(sorted.rbegin(), sorted.rend());
  const struct {
    const char* name;
    std::vector<std::string> order;
  } cases[] = {{"sorted", sorted},     {"two runs", runs(2)},  {"eight runs", runs(8)},
               {"nine runs", runs(9)}, {"reversed", reversed}, {"as listed", all}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IndexFile index = IndexFile::empty(dir / "i");
    for (const std::string& p : c.order) index.append(p, file_entry(0));
    IndexEntry theirs = file_entry(0);
    theirs.flags = 3u << IndexEntry::kStageShift;
    index.append("b", theirs);  // stage 3 after stage 0
    index.sort_entries();
    std::vector<std::string> got;
    for (const auto& e : index.entries()) got.emplace_back(index.path(e));
    std::vector<std::string> want = sorted;
    want.insert(std::find(want.begin(), want.end(), "b") + 1, "b");
    EXPECT_EQ(got, want);
    EXPECT_EQ(index.find("b", 3), index.find("b").value() + 1);
    if (c.name == std::string_view("reversed")) {
      // Sorted whole: the paths lie in the buffer in index order.
      std::string in_order;
      for (const auto& e : index.entries()) in_order += index.path(e);
      EXPECT_EQ(index.path_bytes(), in_order);
    }
  }
}

// Replaces the trailer of `bytes` by the SHA-1 of the rest.
std::string with_trailer(std::string bytes) {
  const ObjectId id = *sha1(std::string_view(bytes).substr(0, bytes.size() - 20));
  bytes.replace(bytes.size() - 20, 20, id.raw());
  return bytes;
}

// A damaged or hostile file is reported as corrupt, never loaded in part.
TEST(IndexFileTest, RejectsCorruptFiles) {
  TempDir dir;
  IndexFile good = IndexFile::empty(dir / "good");
  good.append("a", file_entry(1));
  good.append("b/c", file_entry(2));
  write_index(good, good.file_path(), 2);
  const std::string bytes = testing::read_file(good.file_path());

  IndexFile unsorted = IndexFile::empty(dir / "unsorted");
  unsorted.append("b", file_entry(1));
  unsorted.append("a", file_entry(2));
  write_index(unsorted, unsorted.file_path(), 2);

  IndexFile escaping = IndexFile::empty(dir / "escaping");
  escaping.append("a/../../x", file_entry(1));
  write_index(escaping, escaping.file_path(), 2);

  IndexFile absolute = IndexFile::empty(dir / "absolute");
  absolute.append("/etc/passwd", file_entry(1));
  write_index(absolute, absolute.file_path(), 4);

  std::string flipped = bytes;
  flipped[70] ^= 1;
  std::string huge_count = bytes;
  huge_count.replace(8, 4, "\xff\xff\xff\xff");
  std::string bad_version = bytes;
  bad_version[7] = 5;
  std::string required_ext = bytes;
  required_ext.insert(required_ext.size() - 20, std::string("abcd\0\0\0\0", 8));
  std::string bad_link = bytes;
  bad_link.insert(bad_link.size() - 20, std::string("link\0\0\0\x14", 8) + std::string(20, 'x'));

  const struct {
    const char* name;
    std::string path;
    std::string bytes;  // written to `path` unless empty
    const char* detail;
  } cases[] = {
      {"cut short", dir / "short", bytes.substr(0, bytes.size() - 7), "checksum mismatch"},
      {"one byte changed", dir / "flipped", flipped, "checksum mismatch"},
      {"empty file", dir / "empty", std::string(), "file too short"},
      {"entry count beyond the data", dir / "count", with_trailer(huge_count), "entry 2"},
      {"unknown version", dir / "version", with_trailer(bad_version), "unsupported version 5"},
      {"unknown required extension", dir / "ext", with_trailer(required_ext), "\"abcd\""},
      {"shared index missing", dir / "link", with_trailer(bad_link), "cannot load shared index"},
      {"entries out of order", unsorted.file_path(), "", "entry 1 is out of order"},
      {"path leaving the tree", escaping.file_path(), "", "entry 0 has an invalid path"},
      {"absolute path", absolute.file_path(), "", "entry 0 has an invalid path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.bytes.empty() || c.path == dir / "empty") write_file(c.path, c.bytes);
    auto loaded = IndexFile::load(c.path);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), IndexFileError::Kind::kCorrupt) << loaded.error().message();
    EXPECT_NE(loaded.error().message().find(c.detail), std::string::npos)
        << loaded.error().message();
  }
}

TEST(IndexFileTest, AcceptsAZeroTrailerWithoutCheck) {
  TempDir dir;
  IndexFile index = IndexFile::empty(dir / "i");
  index.append("a", file_entry(1));
  write_index(index, index.file_path(), 2);
  std::string bytes = testing::read_file(index.file_path());
  bytes.replace(bytes.size() - 20, 20, std::string(20, '\0'));
  write_file(index.file_path(), bytes);
  auto loaded = IndexFile::load(index.file_path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->entries().size(), 1u);
  EXPECT_TRUE(loaded->checksum().is_null());
}

// Failing to read is not corruption: the caller must be able to tell the two apart.
TEST(IndexFileTest, ReportsReadFailuresAsIo) {
  TempDir dir;
  testing::make_dirs(dir / "a-directory");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  const struct {
    const char* name;
    std::string path;
    bool not_found;
  } cases[] = {
      {"missing", dir / "missing", true},
      {"directory", dir / "a-directory", false},
      {"named pipe", dir / "fifo", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = IndexFile::load(c.path);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), IndexFileError::Kind::kIo);
    EXPECT_EQ(loaded.error().not_found(), c.not_found);
  }
}

}  // namespace
}  // namespace vorlan::git

namespace vorlan::git {
namespace {

// A large file is hashed on a second thread while it is decoded; a bad checksum still wins over
// whatever decoding found.
TEST(IndexFileTest, LargeFilesLoadAndFailAsSmallOnes) {
  TempDir dir;
  IndexFile index = IndexFile::empty(dir / "large");
  for (int i = 0; i < 20000; ++i)
    index.append(fmt::format("dir{:03}/file{:05}", i % 97, i), file_entry(1));
  index.sort_entries();
  write_index(index, index.file_path(), 2);
  std::string bytes = testing::read_file(index.file_path());
  ASSERT_GT(bytes.size(), size_t{1} << 20);
  auto loaded = IndexFile::load(index.file_path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->entries().size(), 20000u);

  bytes[12 + 60] = '\x0f';  // the first entry's name length: now malformed, and a bad checksum
  write_file(dir / "damaged", bytes);
  auto damaged = IndexFile::load(dir / "damaged");
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().detail(), "checksum mismatch");
}

// The trailer hashed ahead on its own and the bytes written afterwards without hashing make the
// very file one write makes, in every version, for an index of many buffers (a long name
// among them), after the entries flagged removed were dropped in between, and for a sparse index.
TEST(IndexFileTest, ADigestThenAWriteGiveTheFileOfOneWrite) {
  TempDir dir;
  IndexFile large = IndexFile::empty(dir / "large");
  for (int i = 0; i < 20000; ++i) {
    IndexEntry e = file_entry(static_cast<uint32_t>(i));
    if (i % 5000 == 7) e.flags |= IndexEntry::kSkipWorktree;
    if (i % 3 == 0) e.flags |= IndexEntry::kRemove;
    large.append(fmt::format("dir{:03}/file{:05}", i % 97, i), e);
  }
  large.append(std::string(3000, 'n') + "/long", file_entry(1));
  large.sort_entries();
  const std::string repo = kGitIndexes[5].build(dir);
  auto sparse = IndexFile::load(repo + "/.git/index");
  ASSERT_TRUE(sparse.has_value()) << sparse.error().message();
  ASSERT_TRUE(sparse->is_sparse());

  for (IndexFile* index : {&large, &*sparse}) {
    for (uint32_t version : {2u, 3u, 4u}) {
      SCOPED_TRACE(fmt::format("{} entries, version {}", index->entries().size(), version));
      const std::string once = dir / "once";
      const IndexWriteOutcome expected = write_index(*index, once, version);
      IndexFile copy = *index;
      const IndexWriteOutcome digest = copy.digest(version);
      copy.remove_flagged();
      const std::string twice = dir / "twice";
      const int fd = ::open(twice.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      auto written = copy.write(fd, digest);
      ::close(fd);
      ASSERT_TRUE(written.has_value()) << written.error().message();
      EXPECT_EQ(written->version, expected.version);
      EXPECT_EQ(written->checksum, expected.checksum);
      EXPECT_EQ(written->size + ObjectId::kSize, testing::read_file(once).size());
      EXPECT_TRUE(testing::read_file(twice) == testing::read_file(once));
    }
  }
}

}  // namespace
}  // namespace vorlan::git

namespace vorlan::git {
namespace {

// One on-disk entry of a version 3 index, written by hand: zero stat data, `mode`, `id`, `path`.
std::string disk_entry(uint32_t mode, const ObjectId& id, std::string_view path,
                       bool skip_worktree = false) {
  std::string e(40, '\0');
  for (int i = 0; i < 4; ++i) e[24 + i] = static_cast<char>(mode >> (24 - 8 * i));
  e += std::string(id.raw());
  const uint32_t flags = static_cast<uint32_t>(path.size()) | (skip_worktree ? 0x4000 : 0);
  e += static_cast<char>(flags >> 8);
  e += static_cast<char>(flags);
  if (skip_worktree) e += std::string("\x40\0", 2);
  e += path;
  e.append(8 - e.size() % 8, '\0');
  return e;
}

std::string be32_bytes(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// A whole index file: header, `entries` (counted as `count` unless given), `extensions`, and a
// trailer that is the SHA-1 of the rest or twenty zero bytes.
std::string disk_index(const std::vector<std::string>& entries, std::string_view extensions = {},
                       bool zero_trailer = false, std::optional<uint32_t> count = std::nullopt) {
  std::string body =
      "DIRC" + be32_bytes(3) + be32_bytes(count.value_or(static_cast<uint32_t>(entries.size())));
  for (const std::string& e : entries) body += e;
  body += extensions;
  return body + (zero_trailer ? std::string(20, '\0') : std::string(sha1(body)->raw()));
}

// What `git ls-files --stage -z` prints for the entries of `index`.
std::string stage_listing(const IndexFile& index) {
  std::string out;
  for (const IndexEntry& e : index.entries()) {
    out += fmt::format("{:06o} {} {}\t{}", e.mode, e.id.hex(), e.stage(), index.path(e));
    out += '\0';
  }
  return out;
}

// Odd index files, each a few hundred bytes or a sparse file: the loader ends at once in little
// memory, and where git lists the file (in a repository that has none of its objects), the
// loader lists the same; where git refuses it, so does the loader.
TEST(IndexFileTest, OddIndexesReadAsGitReadsThem) {
  TempDir dir;
  const std::string repo = dir / "repo";
  git(dir.path(), {"init", "-q", "repo"});
  const ObjectId blob = *ObjectId::from_hex("78981922613b2afb6025042ff6bd878ac1994e85");
  const ObjectId tree = *ObjectId::from_hex("1933da329284aca10dab8dc2fdd54213acd39be5");
  const std::string a = disk_entry(0100644, blob, "a");
  const std::string b = disk_entry(0100644, blob, "dir/b");
  const std::string shared = disk_index({a}, {}, false);
  const ObjectId shared_id = ObjectId::from_bytes(
      reinterpret_cast<const uint8_t*>(shared.data() + shared.size() - ObjectId::kSize));
  // Empty delete and replace bitmaps: bit count 0, one run-length word of 0, its position 0.
  const std::string no_bits = be32_bytes(0) + be32_bytes(1) + std::string(8, '\0') + be32_bytes(0);
  const std::string link = "link" + be32_bytes(ObjectId::kSize + 2 * 20) +
                           std::string(shared_id.raw()) + no_bits + no_bits;
  constexpr off_t kGiB = off_t{1} << 30;
  const struct {
    const char* name;
    std::string bytes;
    off_t sparse_size;         // the file is cut or extended to this size when not 0
    std::string shared_bytes;  // written as the shared index of the link when not empty
    std::string loaded;        // the listing, or the error detail when the loader refuses the file
  } cases[] = {
      {"directory entry without the sparse marker",
       disk_index({a, b, disk_entry(040000, tree, "sub/")}), 0, "",
       fmt::format("100644 {0} 0\ta{1}100644 {0} 0\tdir/b{1}", blob.hex(), '\0')},
      {"directory entry without its slash", disk_index({a, disk_entry(040000, tree, "c"), b}), 0,
       "", fmt::format("100644 {0} 0\ta{1}100644 {0} 0\tdir/b{1}", blob.hex(), '\0')},
      {"sparse index that lost its marker",
       disk_index({a, b, disk_entry(040000, tree, "sub/", true)}), 0, "",
       fmt::format("100644 {0} 0\ta{1}100644 {0} 0\tdir/b{1}", blob.hex(), '\0')},
      {"shared index named by its trailer", disk_index({b}, link), 0, shared,
       fmt::format("100644 {0} 0\ta{1}100644 {0} 0\tdir/b{1}", blob.hex(), '\0')},
      {"shared index with a zero trailer", disk_index({b}, link), 0,
       shared.substr(0, shared.size() - ObjectId::kSize) + std::string(ObjectId::kSize, '\0'),
       "shared index does not match its name"},
      {"1 GiB sparse index claiming 2^32 - 1 entries",
       disk_index({a}, {}, true, 0xFFFFFFFF).substr(0, 12 + a.size()), kGiB, "",
       "entry 1 is malformed"},
      {"1 GiB sparse index of two entries, zero trailer",
       disk_index({a}, {}, true, 2).substr(0, 12 + a.size()), kGiB, "", "entry 1 is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "index";
    write_file(path, c.bytes);
    if (c.sparse_size > 0) {
      ASSERT_EQ(::truncate(path.c_str(), c.sparse_size), 0);
    }
    if (!c.shared_bytes.empty())
      write_file(dir / ("sharedindex." + shared_id.hex()), c.shared_bytes);
    const testing::BoundedRun run = testing::run_bounded([&] {
      auto index = IndexFile::load(path);
      return index ? stage_listing(*index) : "refused: " + index.error().detail();
    });
    ASSERT_TRUE(run.ended) << run.outcome;
    EXPECT_LT(run.peak_growth, uint64_t{64} << 20);
    const auto listed =
        testing::git_may_fail(repo, {"ls-files", "--stage", "-z"}, {}, {"GIT_INDEX_FILE=" + path});
    if (run.outcome.starts_with("refused: ")) {
      EXPECT_NE(run.outcome.find(c.loaded), std::string::npos) << run.outcome;
      EXPECT_NE(listed.status, 0) << listed.out;
    } else {
      EXPECT_EQ(run.outcome, c.loaded);
      EXPECT_EQ(listed.status, 0) << listed.err;
      EXPECT_EQ(run.outcome, listed.out);
    }
  }
}

}  // namespace
}  // namespace vorlan::git
