#include "src/scan/primary_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <unordered_set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/git/sha1.h"
#include "src/scan/change_detection.h"
#include "tests/support/submodule_repos.h"
#include "tests/support/testing.h"

namespace vorlan::scan {
namespace {

using testing::git;
using testing::TempDir;

RelPathBuf rel(std::string_view p) { return *RelPathBuf::try_from_bstr(p); }

Observation observe(const std::string& abs) {
  PathProbe probe = PathProbe::lstat(abs);
  EXPECT_EQ(probe.kind, PathProbe::Kind::kFile) << abs;
  return probe.observation;
}

void set_mtime(const std::string& path, time_t secs) {
  const timespec t[2] = {{.tv_sec = secs, .tv_nsec = 0}, {.tv_sec = secs, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The files a repository tracks, relative to its work tree.
std::vector<std::string> tracked(const std::string& repo) {
  std::vector<std::string> out;
  const std::string listed = git(repo, {"ls-files", "-s"}).out;
  for (size_t pos = 0; pos < listed.size();) {
    const size_t nl = listed.find('\n', pos);
    const std::string line = listed.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.starts_with("160000")) out.push_back(line.substr(line.find('\t') + 1));
  }
  return out;
}

// Every tracked file of a clone and of its nested submodules, hashed by git long enough ago, is
// offered for reuse with exactly the id git computes; a file whose modification second is the
// second its index file was written, or later, is not; nor are entries git does not vouch for.
TEST(PrimaryIndexTest, OffersExactlyGitsIdsOfUntouchedFiles) {
  TempDir scratch;
  const std::string clone = testing::make_nested_submodule_clone(scratch);
  const auto subs = storage::discover_submodules(clone);
  ASSERT_EQ(subs.size(), 3u);
  std::vector<std::string> files;
  const time_t old = std::time(nullptr) - 1000;
  for (const std::string& repo_rel :
       {std::string(), std::string("lib"), std::string("lib/deep/leaf"), std::string("ext")}) {
    const std::string repo = repo_rel.empty() ? clone : clone + "/" + repo_rel;
    for (const auto& f : tracked(repo)) {
      set_mtime(repo + "/" + f, old);
      files.push_back(repo_rel.empty() ? f : repo_rel + "/" + f);
    }
    git(repo, {"update-index", "-q", "--refresh"});
  }
  ASSERT_EQ(files.size(), 6u);  // top.txt, .gitmodules, lib/mid.txt, lib/.gitmodules, ...

  // Entries git does not vouch for: an intent-to-add file and a skip-worktree one.
  testing::write_file(clone + "/planned.txt", "not hashed yet\n");
  set_mtime(clone + "/planned.txt", old);
  git(clone, {"add", "-N", "planned.txt"});
  git(clone, {"update-index", "--skip-worktree", "top.txt"});
  git(clone + "/lib", {"update-index", "--skip-worktree", "mid.txt"});

  const PrimaryIndex primary = PrimaryIndex::open(clone + "/.git/index", subs);
  ASSERT_TRUE(primary.main);
  ASSERT_EQ(primary.submodules.size(), 3u);
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    const std::string abs = clone + "/" + f;
    const git::IndexEntry* e = primary.find_reusable(rel(f), observe(abs));
    if (f == "top.txt" || f == "lib/mid.txt") {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->id.hex(), testing::git_hash_object(testing::read_file(abs)));
  }
  EXPECT_EQ(primary.find_reusable(rel("planned.txt"), observe(clone + "/planned.txt")), nullptr);

  // Opened for a few paths, the indexes hold only what those paths need and answer them alike:
  // one from the main index, one from a nested submodule, one that nothing vouches for.
  const std::unordered_set<std::string_view> only = {".gitmodules", "lib/deep/leaf/leaf.txt",
                                                     "top.txt", "ext/nothere"};
  const PrimaryIndex few = PrimaryIndex::open(clone + "/.git/index", subs, &only);
  ASSERT_TRUE(few.main);
  EXPECT_EQ(few.main->index.entries().size(), 2u);  // .gitmodules, top.txt
  size_t submodule_entries = 0;
  for (const auto& sub : few.submodules) submodule_entries += sub.source.index.entries().size();
  EXPECT_EQ(submodule_entries, 1u);  // leaf.txt in lib/deep/leaf
  for (const std::string_view f : only) {
    SCOPED_TRACE(f);
    if (f == "ext/nothere") continue;
    const Observation seen = observe(clone + "/" + std::string(f));
    const git::IndexEntry* whole = primary.find_reusable(rel(f), seen);
    const git::IndexEntry* part = few.find_reusable(rel(f), seen);
    ASSERT_EQ(whole == nullptr, part == nullptr);
    if (whole) {
      EXPECT_EQ(whole->id, part->id);
    }
  }

  // The racy bound: the index file's own second refuses, the second after it allows.
  const std::string leaf_index = subs[0].index_path;
  const std::string leaf = "lib/deep/leaf/leaf.txt";
  const uint32_t file_second = observe(clone + "/" + leaf).stat.mtime_secs;
  for (uint32_t index_second : {file_second, file_second + 1}) {
    SCOPED_TRACE(index_second);
    set_mtime(leaf_index, index_second);
    const PrimaryIndex again = PrimaryIndex::open(std::nullopt, subs);
    EXPECT_EQ(again.find_reusable(rel(leaf), observe(clone + "/" + leaf)) != nullptr,
              index_second > file_second);
  }
}

// git replaces its index by rename. Entries read from one file must never be judged by the time of
// another: here the path keeps flipping between an index that holds the file's current stat data
// but was written in the file's own second (nothing may be reused from it) and a later one that
// does not hold the file.
TEST(PrimaryIndexTest, JudgesEntriesByTheTimeOfTheFileTheyCameFrom) {
  TempDir tmp;
  const std::string file = tmp / "f.txt";
  testing::write_file(file, "current\n");
  const Observation seen = observe(file);
  auto write_index = [&](const std::string& path, std::string_view entry_path, uint32_t mtime) {
    git::IndexFile index = git::IndexFile::empty(path);
    index.append(entry_path, git::IndexEntry{.stat = seen.stat,
                                             .id = *git::hash_object(git::ObjectKind::kBlob, "x"),
                                             .mode = git::IndexEntry::kModeFile});
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(index.write(fd));
    ::close(fd);
    set_mtime(path, mtime);
  };
  const std::string racy = tmp / "racy", later = tmp / "later", index = tmp / "index";
  write_index(racy, "f.txt", seen.stat.mtime_secs);
  write_index(later, "other.txt", seen.stat.mtime_secs + 10);
  // In place before the flipping starts, so that every load finds a file, however late the
  // flipping thread gets to run.
  ASSERT_EQ(::link(racy.c_str(), index.c_str()), 0);

  std::atomic<bool> stop{false};
  std::jthread flipper([&] {
    const std::string next = tmp / "index.next";
    for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      ::unlink(next.c_str());
      if (::link((i % 2 != 0 ? racy : later).c_str(), next.c_str()) == 0) {
        ::rename(next.c_str(), index.c_str());
      }
    }
  });
  int loaded = 0;
  for (int i = 0; i < 3000 && !HasFailure(); ++i) {
    PrimaryIndex primary;
    primary.main = IndexSource::open(index);
    if (!primary.main) continue;
    ++loaded;
    EXPECT_EQ(primary.find_reusable(rel("f.txt"), seen), nullptr) << "load " << i;
  }
  stop = true;
  EXPECT_GT(loaded, 0);
}

// A reused blob gets the mode of the file as it is now, not the one git recorded: a script that git
// tracks as 100644 (core.fileMode off) and that is executable now is stored as 100755.
TEST(PrimaryIndexTest, ReusedBlobTakesTheFilesOwnMode) {
  TempDir tmp;
  const std::string repo = tmp / "repo";
  testing::make_repo_with_file(repo, "run.sh", "echo hi\n");
  git(repo, {"config", "core.fileMode", "false"});
  testing::write_file(repo + "/plain.txt", "plain\n");
  ASSERT_EQ(::symlink("run.sh", (repo + "/link").c_str()), 0);
  ASSERT_EQ(::chmod((repo + "/run.sh").c_str(), 0755), 0);
  git(repo, {"add", "plain.txt", "link"});
  const time_t old = std::time(nullptr) - 1000;
  for (const char* f : {"run.sh", "plain.txt", "link"}) set_mtime(repo + "/" + f, old);
  git(repo, {"update-index", "-q", "--refresh"});
  ASSERT_THAT(git(repo, {"ls-files", "-s", "run.sh"}).out, ::testing::StartsWith("100644 "));

  const PrimaryIndex primary = PrimaryIndex::open(repo + "/.git/index", {});
  const struct {
    const char* path;
    uint32_t mode;
  } cases[] = {{"run.sh", git::IndexEntry::kModeExecutable},
               {"plain.txt", git::IndexEntry::kModeFile},
               {"link", git::IndexEntry::kModeSymlink}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Observation seen = observe(repo + "/" + c.path);
    ASSERT_NE(primary.find_reusable(rel(c.path), seen), nullptr);
    EXPECT_EQ(blob_mode(seen.metadata), c.mode);
  }
}

IndexSource source_of(std::vector<std::pair<std::string, git::IndexEntry>> entries,
                      std::optional<uint32_t> mtime) {
  git::IndexFile index = git::IndexFile::empty("unused");
  for (auto& [p, e] : entries) index.append(p, e);
  index.sort_entries();
  return IndexSource{.index = std::move(index), .index_mtime_secs = mtime};
}

// Which index answers a path: the main one, else the deepest submodule above the path that has an
// entry with equal stat data.
TEST(PrimaryIndexTest, AsksMainThenTheDeepestSubmoduleAboveThePath) {
  Observation seen;
  seen.metadata.st_mode = S_IFREG | 0644;
  seen.stat = StatData{.mtime_secs = 100, .ctime_secs = 100, .ino = 7, .size = 3};
  StatData other = seen.stat;
  other.size = 4;
  auto entry = [](const StatData& stat, uint8_t tag, uint32_t flags = 0,
                  uint32_t mode = git::IndexEntry::kModeFile) {
    uint8_t raw[20] = {tag};
    return git::IndexEntry{
        .stat = stat, .id = git::ObjectId::from_bytes(raw), .flags = flags, .mode = mode};
  };
  PrimaryIndex primary;
  primary.main = source_of({{"top", entry(seen.stat, 1)},
                            {"a/x", entry(other, 2)},
                            {"link", entry(seen.stat, 3, 0, git::IndexEntry::kModeGitlink)},
                            {"conflict", entry(seen.stat, 4, 1u << git::IndexEntry::kStageShift)}},
                           200);
  primary.submodules.push_back({rel("a/b"), source_of({{"d", entry(seen.stat, 5)}}, 200)});
  primary.submodules.push_back({rel("sub"), source_of({{"y", entry(seen.stat, 6)}}, 200)});
  primary.submodules.push_back(
      {rel("a"), source_of({{"b/c", entry(seen.stat, 7)}, {"x", entry(seen.stat, 8)}}, 200)});
  primary.submodules.push_back({rel("old"), source_of({{"z", entry(seen.stat, 9)}}, std::nullopt)});

  struct Case {
    const char* path;
    int tag;  // 0: nothing
  };
  const Case cases[] = {
      {"top", 1}, {"a/x", 8},  {"a/b/d", 5},    {"a/b/c", 7}, {"sub/y", 6},   {"subx/y", 0},
      {"a", 0},   {"link", 0}, {"conflict", 0}, {"old/z", 0}, {"nothere", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const git::IndexEntry* e = primary.find_reusable(rel(c.path), seen);
    EXPECT_EQ(e == nullptr ? 0 : e->id.bytes()[0], c.tag);
  }
  EXPECT_EQ(PrimaryIndex{}.find_reusable(rel("top"), seen), nullptr);
}

// Git marks an entry whose file changed within the second its index was written by setting its
// size to 0, keeping the old blob id; the file may be empty now, with every other field alike, and
// a later write of the index moves its time past the file's. Such an entry is never offered; at
// size 0 only the empty blob is.
TEST(PrimaryIndexTest, SmudgedEntriesAreNotReused) {
  Observation empty;
  empty.metadata.st_mode = S_IFREG | 0644;
  empty.stat = StatData{.mtime_secs = 100, .ctime_secs = 100, .ino = 7, .size = 0};
  auto entry = [&](std::string_view body) {
    return git::IndexEntry{.stat = empty.stat,
                           .id = *git::hash_object(git::ObjectKind::kBlob, body),
                           .mode = git::IndexEntry::kModeFile};
  };
  PrimaryIndex primary;
  primary.main = source_of({{"smudged", entry("old content\n")}, {"empty", entry("")}}, 200);
  EXPECT_EQ(primary.find_reusable(rel("smudged"), empty), nullptr);
  const git::IndexEntry* e = primary.find_reusable(rel("empty"), empty);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->id, git::ObjectId::empty_blob());
}

TEST(PrimaryIndexTest, UnloadableIndexesAreLeftOut) {
  TempDir tmp;
  testing::make_repo_with_file(tmp / "repo", "f.txt", "f\n");
  testing::write_file(tmp / "corrupt-index", "DIRC but not really an index");
  const std::vector<storage::SubmoduleInfo> subs = {
      {.path = rel("gone"), .index_path = tmp / "missing-index", .objects_dir = ""},
      {.path = rel("bad"), .index_path = tmp / "corrupt-index", .objects_dir = ""},
      {.path = rel("repo"), .index_path = tmp / "repo/.git/index", .objects_dir = ""}};
  const PrimaryIndex primary = PrimaryIndex::open(tmp / "corrupt-index", subs);
  EXPECT_FALSE(primary.main);
  ASSERT_EQ(primary.submodules.size(), 1u);
  EXPECT_EQ(primary.submodules[0].prefix.str(), "repo");
  EXPECT_EQ(testing::read_file(tmp / "corrupt-index"), "DIRC but not really an index");
}

}  // namespace
}  // namespace vorlan::scan
