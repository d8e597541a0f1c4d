#include "src/storage/file_ingest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "src/storage/file_pack_ingest.h"
#include "tests/support/testing.h"

namespace vorlan::storage {
namespace {

namespace fs = std::filesystem;

IngestEntry observed(const std::string& path) {
  IngestEntry e{.path = path};
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    e.metadata = st;
    e.stat = StatData::from_stat(st);
  }
  return e;
}

std::string real(const std::string& path) { return fs::canonical(path).string(); }

// The packs must be sound for git: index-pack builds the same index we wrote, fsck is content,
// every expected blob reads back with its bytes, and none of `absent` is there.
void expect_git_reads(const std::vector<std::string>& packs,
                      const std::map<std::string, std::string>& blobs,
                      const std::vector<std::string>& absent = {}) {
  testing::TempDir scratch;
  testing::git(scratch.path(), {"init", "-q", "--bare", "repo.git"});
  const std::string pack_dir = scratch / "repo.git/objects/pack";
  for (const std::string& pack : packs) {
    SCOPED_TRACE(pack);
    std::string base = fs::path(pack).stem().string();
    fs::copy_file(pack, pack_dir + "/" + base + ".pack");
    testing::git(pack_dir, {"index-pack", base + ".pack"});
    std::string ours = pack.substr(0, pack.size() - 5) + ".idx";
    EXPECT_TRUE(testing::read_file(ours) == testing::read_file(pack_dir + "/" + base + ".idx"));
  }
  testing::git(scratch / "repo.git", {"fsck", "--strict", "--no-dangling"});
  for (const auto& [oid, body] : blobs) {
    SCOPED_TRACE(oid);
    auto r = testing::git(scratch / "repo.git", {"cat-file", "blob", oid});
    EXPECT_TRUE(r.out == body);
  }
  for (const std::string& oid : absent) {
    EXPECT_NE(testing::git_may_fail(scratch / "repo.git", {"cat-file", "-e", oid}).status, 0)
        << oid;
  }
}

using Runner = std::function<Result<IngestReport>(
    const IngestTree&, const std::vector<IngestEntry>&, const std::string&)>;

// Files, links, an executable and an empty file come out with git's ids and modes, in entry
// order, and the packs are sound; on the calling thread and spread over workers alike.
TEST(IngestTest, WritesWhatGitHashes) {
  const struct {
    std::string_view name;
    Runner run;
  } runners[] = {
      {"sequential",
       [](const IngestTree& t, const std::vector<IngestEntry>& e, const std::string& p) {
         return FilePackIngest::ingest_sequential(t, e, p, FilePackIngest::kSplitThreshold,
                                                  FilePackIngest::kMaxFileSize);
       }},
      {"3 workers",
       [](const IngestTree& t, const std::vector<IngestEntry>& e, const std::string& p) {
         return FilePackIngest::ingest_parallel(t, e, p, 3, FilePackIngest::kSplitThreshold,
                                                FilePackIngest::kMaxFileSize);
       }},
      {"rolling over after every blob",
       [](const IngestTree& t, const std::vector<IngestEntry>& e, const std::string& p) {
         return FilePackIngest::ingest_parallel(t, e, p, 2, 1, FilePackIngest::kMaxFileSize);
       }},
  };
  const struct {
    std::string rel;
    std::string body;  // a link's target
    bool link = false;
    mode_t perm = 0644;
    uint32_t mode = 0100644;
  } files[] = {
      {"a.txt", "hello\n"},
      {"empty", ""},
      {"run.sh", "#!/bin/sh\necho hi\n", false, 0755, 0100755},
      {"group-exec", "x", false, 0654, 0100644},
      {"big.bin", std::string(70 * 1024, 'z') + "end"},
      {"dir/nested/deep.c", "int main() { return 0; }\n"},
      {"link", "a.txt", true, 0, 0120000},
      {"dangling", "missing/target", true, 0, 0120000},
      {"dir/file1", "1"},
      {"dir/file2", "22"},
      {"dir/file3", std::string(200000, '\x01')},
      {"zz", "last"},
  };
  for (const auto& runner : runners) {
    SCOPED_TRACE(runner.name);
    testing::TempDir tree_dir, packs;
    const std::string root = real(tree_dir.path());
    std::vector<IngestEntry> entries;
    std::map<std::string, std::string> blobs;
    for (const auto& f : files) {
      std::string path = root + "/" + f.rel;
      if (f.link) {
        testing::make_dirs(fs::path(path).parent_path());
        ASSERT_EQ(::symlink(f.body.c_str(), path.c_str()), 0);
      } else {
        testing::write_file(path, f.body);
        ASSERT_EQ(::chmod(path.c_str(), f.perm), 0);
      }
      entries.push_back(observed(path));
    }
    // Known only by name: mode and stat come from the file itself.
    entries.back().metadata.reset();
    entries.back().stat = {};

    auto tree = IngestTree::open(root);
    ASSERT_TRUE(tree.has_value());
    auto report = runner.run(*tree, entries, packs.path());
    ASSERT_TRUE(report.has_value()) << report.error().message();
    ASSERT_EQ(report->outcomes.size(), std::size(files));
    for (size_t i = 0; i < std::size(files); ++i) {
      SCOPED_TRACE(files[i].rel);
      const IngestOutcome& o = report->outcomes[i];
      ASSERT_TRUE(o.is_written());
      EXPECT_EQ(o.oid.hex(), testing::git_hash_object(files[i].body));
      EXPECT_EQ(o.mode, files[i].mode);
      struct stat st;
      ASSERT_EQ(::lstat(entries[i].path.c_str(), &st), 0);
      EXPECT_EQ(o.stat, StatData::from_stat(st));
      blobs[o.oid.hex()] = files[i].body;
    }
    EXPECT_EQ(report->outcomes[4].oid.hex(), testing::git_hash_object(files[4].body));
    EXPECT_EQ(report->outcomes[1].oid, git::ObjectId::empty_blob());
    expect_git_reads(report->packs, blobs);
  }
}

TEST(IngestTest, NoEntriesWriteNoPack) {
  testing::TempDir tree_dir, packs;
  auto tree = IngestTree::open(tree_dir.path());
  ASSERT_TRUE(tree.has_value());
  for (size_t workers : {0, 2}) {
    auto report = workers == 0 ? FilePackIngest::ingest_sequential(*tree, {}, packs.path(),
                                                                   std::nullopt, 1 << 20)
                               : FilePackIngest::ingest_parallel(*tree, {}, packs.path(), workers,
                                                                 std::nullopt, 64 << 20);
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->packs.empty());
    EXPECT_TRUE(report->outcomes.empty());
  }
  EXPECT_TRUE(fs::is_empty(packs.path()));
}

// Runs `body` in a child that has dropped root's privileges, so that permissions apply; returns
// its exit status.
int as_nobody(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(99);
    _exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Each way a path can fail before its first byte is read is a skip with its own reason, and
// leaves the writer fit for the next file.
TEST(IngestTest, SkipReasons) {
  testing::TempDir tree_dir, outside, packs;
  const std::string root = real(tree_dir.path());
  const std::string at = root + "/";
  auto tree = IngestTree::open(root);
  ASSERT_TRUE(tree.has_value());
  PackWriter writer(packs.path(), std::nullopt);
  const uint64_t kMax = 1000;

  testing::write_file(outside / "secret", "outside the tree");
  const struct {
    std::string_view name;
    std::function<IngestEntry()> make;
    std::optional<SkipReason> want;  // absent: written
    uint32_t mode = 0;
    uint64_t max = kMax;
  } cases[] = {
      {"vanished", [&] { return observed(at + "gone"); }, SkipReason::kVanished},
      {"a directory",
       [&] {
         testing::make_dirs(at + "d");
         return IngestEntry{.path = at + "d"};
       },
       SkipReason::kIsDirectory},
      {"observed as a file, now a directory",
       [&] {
         testing::write_file(at + "was-file", "x");
         IngestEntry e = observed(at + "was-file");
         fs::remove(at + "was-file");
         testing::make_dirs(at + "was-file");
         return e;
       },
       SkipReason::kIsDirectory},
      {"exactly the maximum",
       [&] {
         testing::write_file(at + "max", std::string(kMax, 'm'));
         return IngestEntry{.path = at + "max"};
       },
       std::nullopt, 0100644},
      {"one byte over, found by the open",
       [&] {
         testing::write_file(at + "over", std::string(kMax + 1, 'o'));
         return IngestEntry{.path = at + "over"};
       },
       SkipReason::kTooLarge},
      {"over 1 GiB, decided without opening",
       [&] {
         int fd = ::open((at + "sparse").c_str(), O_CREAT | O_WRONLY, 0644);
         EXPECT_EQ(::ftruncate(fd, FilePackIngest::kMaxFileSize + 1), 0);
         ::close(fd);
         IngestEntry e = observed(at + "sparse");
         // Were it opened now, it would be read: only the observation can refuse it.
         EXPECT_EQ(::truncate((at + "sparse").c_str(), 10), 0);
         return e;
       },
       SkipReason::kTooLarge, 0, FilePackIngest::kMaxFileSize},
      {"a sparse file of exactly 1 GiB is not too large",
       [&] {
         int fd = ::open((at + "gib").c_str(), O_CREAT | O_WRONLY, 0644);
         EXPECT_EQ(::ftruncate(fd, FilePackIngest::kMaxFileSize), 0);
         ::close(fd);
         IngestEntry e = observed(at + "gib");
         EXPECT_EQ(::truncate((at + "gib").c_str(), 0), 0);
         return e;
       },
       std::nullopt, 0100644, FilePackIngest::kMaxFileSize},
      {"observed as a link, now a file",
       [&] {
         EXPECT_EQ(::symlink("t", (at + "was-link").c_str()), 0);
         IngestEntry e = observed(at + "was-link");
         fs::remove(at + "was-link");
         testing::write_file(at + "was-link", "now a file");
         return e;
       },
       SkipReason::kUnreadableSymlink},
      {"observed as a file, now a link",
       [&] {
         testing::write_file(at + "became-link", "x");
         IngestEntry e = observed(at + "became-link");
         fs::remove(at + "became-link");
         EXPECT_EQ(::symlink((outside / "secret").c_str(), (at + "became-link").c_str()), 0);
         return e;
       },
       std::nullopt, 0120000},
      {"beneath a directory replaced by a link",
       [&] {
         testing::write_file(at + "sub/secret", "inside");
         IngestEntry e = observed(at + "sub/secret");
         fs::remove_all(at + "sub");
         EXPECT_EQ(::symlink(outside.path().c_str(), (at + "sub").c_str()), 0);
         return e;
       },
       SkipReason::kVanished},
      {"a link beneath a directory replaced by a link",
       [&] {
         testing::make_dirs(at + "links");
         EXPECT_EQ(::symlink("inside-target", (at + "links/l").c_str()), 0);
         IngestEntry e = observed(at + "links/l");
         fs::remove_all(at + "links");
         // The same name outside the tree is a link too: its target text must not be read.
         EXPECT_EQ(::symlink("outside-target", (outside / "l").c_str()), 0);
         EXPECT_EQ(::symlink(outside.path().c_str(), (at + "links").c_str()), 0);
         return e;
       },
       SkipReason::kUnreadableSymlink},
      {"a named pipe",
       [&] {
         EXPECT_EQ(::mkfifo((at + "fifo").c_str(), 0644), 0);
         return IngestEntry{.path = at + "fifo"};
       },
       SkipReason::kOtherIo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IngestEntry entry = c.make();
    auto outcome = ingest_single_file(writer, *tree, entry, c.max);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->skipped, c.want);
    if (!c.want) {
      EXPECT_EQ(outcome->mode, c.mode);
    }
  }

  // No read permission for anyone: its owner is denied too, unless that owner is root, who is
  // denied only once it has dropped its privileges.
  testing::write_file(at + "private", "nobody reads this");
  ASSERT_EQ(::chmod((at + "private").c_str(), 0), 0);
  auto private_entry = observed(at + "private");
  auto check_denied = [&] {
    auto outcome = ingest_single_file(writer, *tree, private_entry, kMax);
    return outcome && outcome->skipped == SkipReason::kPermissionDenied ? 0 : 1;
  };
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    EXPECT_EQ(as_nobody(check_denied), 0) << "permission denied";
  } else {
    EXPECT_EQ(check_denied(), 0) << "permission denied";
  }

  auto done = std::move(writer).finish();
  ASSERT_TRUE(done.has_value()) << done.error().message();
  std::map<std::string, std::string> blobs{
      {testing::git_hash_object(std::string(kMax, 'm')), std::string(kMax, 'm')},
      {testing::git_hash_object(outside / "secret"), outside / "secret"},
      {git::ObjectId::empty_blob().hex(), ""}};
  // Nothing beyond a link in a parent directory went in.
  expect_git_reads(
      *done, blobs,
      {testing::git_hash_object("outside the tree"), testing::git_hash_object("outside-target"),
       testing::git_hash_object("inside")});
}

// A file that changes size while it is read is taken back out of the pack, which stays sound
// with the entries around it.
TEST(IngestTest, RollsBackFilesThatChangeSize) {
  testing::TempDir tree_dir, packs;
  const std::string root = real(tree_dir.path());
  testing::write_file(root + "/before", "before\n");
  testing::write_file(root + "/after", std::string(100000, 'a'));
  auto tree = IngestTree::open(root);
  ASSERT_TRUE(tree.has_value());
  PackWriter writer(packs.path(), std::nullopt);

  auto before = ingest_single_file(writer, *tree, observed(root + "/before"), 1 << 30);
  ASSERT_TRUE(before.has_value() && before->is_written());

  // Files of the kernel's own making report a size their content does not keep to: /proc's
  // grow from 0 as they are read, /sys's shrink from 4096.
  const struct {
    std::string_view name;
    std::string dir, file;
    RollbackCause want;
  } cases[] = {
      {"grows while read", "/proc/self", "status", RollbackCause::kSizeChanged},
      {"shrinks while read", "/sys/kernel/mm/transparent_hugepage", "enabled",
       RollbackCause::kSizeChanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!fs::exists(c.dir + "/" + c.file)) continue;
    auto other_tree = IngestTree::open(c.dir);
    ASSERT_TRUE(other_tree.has_value());
    auto outcome =
        ingest_single_file(writer, *other_tree, IngestEntry{.path = c.dir + "/" + c.file}, 1 << 30);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->skipped, SkipReason::kOtherIo);
    EXPECT_EQ(outcome->rollback, c.want);
  }

  auto after = ingest_single_file(writer, *tree, observed(root + "/after"), 1 << 30);
  ASSERT_TRUE(after.has_value() && after->is_written()) << after.error().message();
  EXPECT_EQ(writer.entry_count(), 2u);
  auto done = std::move(writer).finish();
  ASSERT_TRUE(done.has_value()) << done.error().message();
  ASSERT_EQ(done->size(), 1u);
  expect_git_reads(*done,
                   {{before->oid.hex(), "before\n"}, {after->oid.hex(), std::string(100000, 'a')}});
}

// Through the parallel path, rolled-back files are skipped and counted while the rest go in.
// The SHAttered files are not collisions as Git blobs (the blob header shifts the attack blocks,
// and git stores them): they must go in with git's ids, never be refused.
TEST(IngestTest, ParallelIngestCountsRolledBackFiles) {
  testing::TempDir tree_dir, packs;
  const std::string root = real(tree_dir.path());
  std::vector<IngestEntry> entries;
  std::map<std::string, std::string> blobs;
  for (int i = 0; i < 10; ++i) {
    std::string body = "file " + std::to_string(i) + "\n";
    testing::write_file(root + "/f" + std::to_string(i), body);
    entries.push_back(observed(root + "/f" + std::to_string(i)));
    blobs[testing::git_hash_object(body)] = body;
  }
  for (const char* name : {"shattered-1.pdf", "shattered-2.pdf"}) {
    fs::copy_file(testing::sha1dc_test_dir() + "/" + name, root + "/" + name);
    entries.push_back(observed(root + "/" + name));
    std::string body = testing::read_file(root + "/" + name);
    blobs[testing::git_hash_object(body)] = body;
  }
  const size_t kGrowing = 4;
  entries.insert(entries.begin() + kGrowing,
                 IngestEntry{.path = "/proc/" + std::to_string(::getpid()) + "/status"});
  auto tree = IngestTree::open("/");
  ASSERT_TRUE(tree.has_value());

  auto report = FilePackIngest::ingest_parallel(*tree, entries, packs.path(), 3, std::nullopt,
                                                FilePackIngest::kMaxFileSize);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->size_changes, 1u);
  EXPECT_EQ(report->collisions, 0u);
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(report->outcomes[i].is_written(), i != kGrowing) << i;
  }
  EXPECT_EQ(report->outcomes[kGrowing].skipped, SkipReason::kOtherIo);
  expect_git_reads(report->packs, blobs);
}

// A file that the SHA-1 flags as a collision attack is rolled back out of the pack and skipped,
// never stored, and the files around it go in. No real blob trips the detection (see the
// SHAttered files above: git stores them), so the writer is told which content to treat so.
TEST(IngestTest, RollsBackCollisionFiles) {
  testing::TempDir tree_dir, packs;
  const std::string root = real(tree_dir.path());
  const std::string attack = testing::read_file(testing::sha1dc_test_dir() + "/shattered-1.pdf");
  testing::write_file(root + "/before", "before\n");
  testing::write_file(root + "/shattered-1.pdf", attack);
  testing::write_file(root + "/after", std::string(70 * 1024, 'a'));
  auto tree = IngestTree::open(root);
  ASSERT_TRUE(tree.has_value());
  PackWriter writer(packs.path(), std::nullopt);
  const std::string attack_id = testing::git_hash_object(attack);
  writer.treat_as_collision_for_testing(*git::ObjectId::from_hex(attack_id));

  std::map<std::string, std::string> blobs;
  for (const char* name : {"before", "shattered-1.pdf", "after"}) {
    SCOPED_TRACE(name);
    auto outcome = ingest_single_file(writer, *tree, observed(root + "/" + name), 1 << 30);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    if (std::string_view(name) == "shattered-1.pdf") {
      EXPECT_EQ(outcome->skipped, SkipReason::kOtherIo);
      EXPECT_EQ(outcome->rollback, RollbackCause::kCollision);
    } else {
      ASSERT_TRUE(outcome->is_written());
      blobs[outcome->oid.hex()] = testing::read_file(root + "/" + name);
    }
  }
  EXPECT_FALSE(writer.poisoned());
  EXPECT_EQ(writer.entry_count(), 2u);
  auto done = std::move(writer).finish();
  ASSERT_TRUE(done.has_value()) << done.error().message();
  expect_git_reads(*done, blobs, {attack_id});
}

// A read error poisons the writer: that file fails the ingest, and so does every later one.
TEST(IngestTest, ReadErrorPoisonsTheWriter) {
  testing::TempDir tree_dir, packs;
  const std::string root = real(tree_dir.path());
  testing::write_file(root + "/fine", "fine");
  auto proc = IngestTree::open("/proc/self");  // reading "mem" at offset 0 fails with EIO
  auto tree = IngestTree::open(root);
  ASSERT_TRUE(proc.has_value() && tree.has_value());
  PackWriter writer(packs.path(), std::nullopt);

  auto failed = ingest_single_file(writer, *proc, {.path = "/proc/self/mem"}, 1024);
  ASSERT_FALSE(failed.has_value());
  EXPECT_STREQ(failed.error().variant_name(), "Io");
  auto refused = ingest_single_file(writer, *tree, observed(root + "/fine"), 1024);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "PackWriter is poisoned: a previous write or finalization failed (entries written: "
            "0, offset: " +
                std::to_string(writer.offset()) + ")");
}

// A failed parallel ingest removes the packs its workers finished, but never a pack that was
// there before and happens to have the same content, and so the same name.
TEST(IngestTest, FailedParallelIngestRemovesOnlyItsOwnPacks) {
  testing::TempDir tree_dir, packs;
  const std::string root = real(tree_dir.path());
  // Large enough that the worker reading one is still at it when the other has taken the
  // unreadable file, so that each worker gets one entry and the reader finishes a pack.
  const std::string bulk(16 << 20, 'b');
  testing::write_file(root + "/kept", "in a pack from before\n" + bulk);
  testing::write_file(root + "/new", "only in this ingest\n" + bulk);
  auto slash = IngestTree::open("/");
  ASSERT_TRUE(slash.has_value());
  const std::string mem = "/proc/" + std::to_string(::getpid()) + "/mem";

  auto earlier = FilePackIngest::ingest_sequential(*slash, {observed(root + "/kept")}, packs.path(),
                                                   std::nullopt, 64 << 20);
  ASSERT_TRUE(earlier.has_value()) << earlier.error().message();
  ASSERT_EQ(earlier->packs.size(), 1u);
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(packs.path())) names.push_back(e.path());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = listing();

  // Whichever worker meets the unreadable file fails; the other can only have finished a pack
  // of the readable file alone: a pack that was there before, or a new one that must go.
  for (const char* name : {"kept", "new"}) {
    SCOPED_TRACE(name);
    std::vector<IngestEntry> entries{observed(root + "/" + name), {.path = mem}};
    auto report =
        FilePackIngest::ingest_parallel(*slash, entries, packs.path(), 2, std::nullopt, 64 << 20);
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(listing(), before);
  }
}

}  // namespace
}  // namespace vorlan::storage
