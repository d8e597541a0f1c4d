#include "src/scan/change_detection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/io.h"
#include "src/base/thread.h"
#include "src/git/sha1.h"
#include "tests/support/testing.h"

namespace vorlan::scan {
namespace {

using Kind = DiffReason::Kind;
using testing::TempDir;
using testing::write_file;
using Changes = std::map<std::string, Kind>;

RelPathBuf rel(std::string_view p) { return *RelPathBuf::try_from_bstr(p); }

Changes changes_of(const std::vector<DiffEntry>& found) {
  Changes out;
  for (const auto& d : found) {
    EXPECT_TRUE(out.emplace(d.path.str(), d.reason.kind).second) << "twice: " << d.path.str();
    EXPECT_EQ(d.reason.has_observation(), d.reason.observation.stat.ino != 0) << d.path.str();
  }
  return out;
}

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A tree of a dozen named files and 1,200 padding files (enough for several parallel chunks),
// an index of it as the engine would have written it, and then one mutation of each kind.
class MutationScenario : public ::testing::Test {
 protected:
  static constexpr int kPadding = 1200;

  void SetUp() override {
    testing::make_dirs(home_.path());
    for (const char* f : {"keep.txt", "rewrite.txt", "chmod.sh", "fifo.txt", "gone.txt", "dir.txt",
                          "ignored.txt", "a/b.txt", "lnk/b.txt", ".github/old.yml"}) {
      tracked_.emplace_back(f);
    }
    for (int i = 0; i < kPadding; ++i) tracked_.push_back(fmt::format("pad/{:04}", i));
    for (const auto& p : tracked_) write_file(root_ + "/" + p, "content of " + p + "\n");
    // Every file but the racy one was last changed long before the index is written.
    const timespec old[2] = {{.tv_sec = std::time(nullptr) - 1000, .tv_nsec = 0},
                             {.tv_sec = std::time(nullptr) - 1000, .tv_nsec = 0}};
    for (const auto& p : tracked_) {
      ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + "/" + p).c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
    }
    // The racy file: the index records the stat data of its new content, but the blob of the old
    // one of the same size, as when both writes fall in the second the index was written.
    write_file(root_ + "/racy.txt", "new!");
    tracked_.emplace_back("racy.txt");
    std::sort(tracked_.begin(), tracked_.end());
  }

  // The index of the tracked files as they are now; the racy file gets the id of other content.
  git::IndexFile index_now(bool with_git_dir_entries) {
    git::IndexFile index = git::IndexFile::empty(tmp_ / "secondary-index");
    for (const auto& p : tracked_) {
      const std::string abs = root_ + "/" + p;
      const struct stat st = lstat_of(abs);
      const std::string body = p == "racy.txt" ? "old!" : testing::read_file(abs);
      index.append(p, git::IndexEntry{.stat = StatData::from_stat(st),
                                      .id = *git::hash_object(git::ObjectKind::kBlob, body),
                                      .mode = blob_mode(st)});
    }
    if (with_git_dir_entries) {  // never on disk, never reported
      for (const char* p : {".GIT/config", "a/.Git/x", "x/.git"}) {
        index.append(p, git::IndexEntry{.mode = git::IndexEntry::kModeFile});
      }
    }
    index.sort_entries();
    return index;
  }

  void mutate() {
    write_file(root_ + "/rewrite.txt", "longer content than before\n");
    write_file(root_ + "/pad/0700", "changed in a later chunk\n");
    ASSERT_EQ(::chmod((root_ + "/chmod.sh").c_str(), 0755), 0);
    ASSERT_EQ(::unlink((root_ + "/fifo.txt").c_str()), 0);
    ASSERT_EQ(::mkfifo((root_ + "/fifo.txt").c_str(), 0644), 0);
    ASSERT_EQ(::unlink((root_ + "/gone.txt").c_str()), 0);
    ASSERT_EQ(::unlink((root_ + "/dir.txt").c_str()), 0);
    write_file(root_ + "/dir.txt/inner.txt", "inner\n");
    // A directory replaced by a link to another one that holds the same name: nothing is seen
    // through it.
    std::filesystem::remove_all(root_ + "/lnk");
    ASSERT_EQ(::symlink("a", (root_ + "/lnk").c_str()), 0);
    write_file(root_ + "/.quokkaignore", "ignored.txt\n");
    write_file(root_ + "/new.txt", "new\n");
    write_file(root_ + "/sub/new2.txt", "new2\n");
    write_file(root_ + "/.github/ci.yml", "ci\n");
    write_file(root_ + "/x.bak", "ignored by the defaults\n");
    ASSERT_EQ(::symlink("sub", (root_ + "/linkdir").c_str()), 0);
    ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0644), 0);
  }

  ScanContext context() const {
    const ignore::UserEnv env{.home = home_.path()};
    return ScanContext{
        .root = root_, .ignore = {}, .ignore_node = IgnoreNode::create(root_, {}, env), .env = env};
  }

  uint32_t racy_second() { return StatData::from_stat(lstat_of(root_ + "/racy.txt")).mtime_secs; }

  const Changes kTrackedChanges = {
      {"rewrite.txt", Kind::kModified}, {"pad/0700", Kind::kModified},
      {"chmod.sh", Kind::kModified},    {"racy.txt", Kind::kRacilyClean},
      {"fifo.txt", Kind::kUnreadable},  {"gone.txt", Kind::kRemoved},
      {"dir.txt", Kind::kRemoved},      {"ignored.txt", Kind::kRemoved},
      {"lnk/b.txt", Kind::kRemoved},
  };
  const Changes kNewFiles = {
      {"new.txt", Kind::kAdded},
      {"sub/new2.txt", Kind::kAdded},
      {".github/ci.yml", Kind::kAdded},
      {"linkdir", Kind::kAdded},
      {"dir.txt/inner.txt", Kind::kAdded},
      {".quokkaignore", Kind::kAdded},
      {"lnk", Kind::kAdded},
  };

  TempDir tmp_;
  TempDir home_;
  std::string root_ = tmp_ / "tree";
  std::vector<std::string> tracked_;
};

// Every kind of mutation, through each way of asking: the whole tree, a range, a set of paths, and
// the discovery of new files. Large enough that every diff runs on several workers.
TEST_F(MutationScenario, EachDiffFindsExactlyTheMutations) {
  const git::IndexFile index = index_now(/*with_git_dir_entries=*/true);
  mutate();
  const ScanContext ctx = context();
  const IndexSlice slice(index, racy_second());

  EXPECT_EQ(changes_of(slice.diff(ctx)), kTrackedChanges);

  const auto with_clean = slice.diff_with_clean(ctx);
  Changes by_position;
  for (size_t i = 0; i < with_clean.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(with_clean[i - 1].first, with_clean[i].first);
    }
    by_position.emplace(slice.path(slice.entries()[with_clean[i].first]),
                        with_clean[i].second.kind);
  }
  EXPECT_EQ(by_position, kTrackedChanges);

  {  // a range: the entries from the one of "pad/0700" to the end, on the caller's prober
    PathProber prober(ctx);
    auto [hit, first] = slice.find_index("pad/0700");
    ASSERT_TRUE(hit);
    Changes in_range;
    for (auto& [pos, reason] : slice.diff_inner(
             first, slice.entries().size() - first, prober,
             [](size_t pos, RelPath, DiffReason reason) { return std::make_pair(pos, reason); })) {
      in_range.emplace(slice.path(slice.entries()[pos]), reason.kind);
    }
    EXPECT_EQ(in_range, (Changes{{"pad/0700", Kind::kModified},
                                 {"racy.txt", Kind::kRacilyClean},
                                 {"rewrite.txt", Kind::kModified}}));
  }

  {  // a set of paths, shuffled, with duplicates and paths that give nothing
    std::vector<std::string> asked = tracked_;
    for (const auto& [p, k] : kNewFiles) asked.push_back(p);
    for (const char* p : {"nothere.txt", "sub", "pipe", "x.bak", ".git/HEAD", ".GIT/config",
                          "linkdir/new2.txt", "lnk/b.txt", "new.txt", "gone.txt"}) {
      asked.emplace_back(p);
    }
    std::shuffle(asked.begin(), asked.end(), std::mt19937(7));
    std::vector<RelPathBuf> bufs;
    for (const auto& p : asked) bufs.push_back(rel(p));
    std::vector<RelPath> refs(bufs.begin(), bufs.end());
    const auto found = slice.diff_paths(refs, ctx);
    EXPECT_TRUE(std::is_sorted(found.begin(), found.end(),
                               [](const auto& a, const auto& b) { return a.path < b.path; }));
    Changes expected = kTrackedChanges;
    expected.insert(kNewFiles.begin(), kNewFiles.end());
    Changes got;
    for (const auto& d : found) got[d.path.str()] = d.reason.kind;  // duplicates asked twice
    EXPECT_EQ(got, expected);
    EXPECT_EQ(found.size(), expected.size() + 3);
  }

  EXPECT_EQ(changes_of(slice.discover(ctx)), kNewFiles);
  std::vector<std::string> listed;
  for (const auto& p : slice.discover_paths(ctx)) listed.push_back(p.str());
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected_listed;
  for (const auto& [p, k] : kNewFiles) expected_listed.push_back(p);
  expected_listed.emplace_back("pipe");
  std::sort(expected_listed.begin(), expected_listed.end());
  EXPECT_EQ(listed, expected_listed);
}

// Without a known index time, equal stat data are clean; a file changed before the index second
// is clean too.
TEST_F(MutationScenario, RacyRuleNeedsTheIndexTime) {
  const git::IndexFile index = index_now(false);
  const ScanContext ctx = context();
  struct Case {
    std::optional<uint32_t> mtime;
    Changes expected;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {racy_second() + 1, {}},
      {racy_second(), {{"racy.txt", Kind::kRacilyClean}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mtime ? std::to_string(*c.mtime) : "absent");
    EXPECT_EQ(changes_of(IndexSlice(index, c.mtime).diff(ctx)), c.expected);
  }
}

// What git itself finds modified or deleted, given our index file, we must have found as well.
TEST_F(MutationScenario, ReportsEverythingGitDiffFilesReports) {
  const std::string index_path = tmp_ / "secondary-index";
  {
    const git::IndexFile index = index_now(false);
    const int fd = ::open(index_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(index.write(fd));
    ::close(fd);
  }
  auto loaded = SecondaryIndex::at_or_default(index_path);
  ASSERT_TRUE(loaded);
  mutate();
  const Changes ours = changes_of(IndexSlice(*loaded).diff(context()));

  const std::string copy = tmp_ / "index-copy";
  ASSERT_EQ(testing::run({"cp", "-p", index_path, copy}).status, 0);
  testing::git(tmp_.path(), {"init", "-q", "--bare", tmp_ / "empty.git"});
  const auto out = testing::git(tmp_.path(),
                                {"--git-dir=" + tmp_ / "empty.git", "--work-tree=" + root_,
                                 "diff-files", "--name-status"},
                                {}, {"GIT_INDEX_FILE=" + copy})
                       .out;
  size_t reported = 0;
  for (size_t pos = 0; pos < out.size();) {
    const size_t nl = out.find('\n', pos);
    const std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    const std::string path = line.substr(line.find('\t') + 1);
    EXPECT_TRUE(ours.contains(path)) << "git reports " << line;
    ++reported;
  }
  EXPECT_GE(reported, 6u) << out;  // git sees the mutations too
}

TEST(IndexSliceTest, FindsPathsBytewise) {
  git::IndexFile index = git::IndexFile::empty("unused");
  for (const char* p : {"a", "a/b", "a0", "b\xC3\xA9", "b\xC3\xA9/c"}) {
    index.append(p, git::IndexEntry{});
  }
  index.sort_entries();
  const IndexSlice slice(index, std::nullopt);
  struct Case {
    std::string path;
    bool found;
    size_t position;
  };
  const Case cases[] = {
      {"", false, 0},           {"a", true, 0},     {"a/a", false, 1},
      {"a/b", true, 1},         {"a0", true, 2},    {"a/c", false, 2},
      {"b\xC3\xA9/c", true, 4}, {"\xFF", false, 5}, {"a.", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(slice.find_index(c.path), std::make_pair(c.found, c.position));
  }
}

TEST(IndexSliceTest, GitDirectoryPaths) {
  struct Case {
    const char* path;
    bool git_dir;
  };
  const Case cases[] = {{".git", true},       {".GIT/x", true},     {"sub/.Git", true},
                        {"a/.gIt/b/c", true}, {".github/x", false}, {".gitignore", false},
                        {"x.git", false},     {"a/.gi", false},     {"a/.gitt/x", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_git_dir_path(c.path), c.git_dir);
  }
}

// A million entries must not start two thousand threads.
TEST(IndexSliceTest, WorkerPoolIsBounded) {
  const size_t cap = std::max<size_t>(8, 2 * base::available_cores().value_or(1));
  EXPECT_EQ(diff_workers(2), 2u);
  EXPECT_EQ(diff_workers(2000), cap);
}

ScanContext plain_context(const TempDir& tmp, const std::string& root) {
  const ignore::UserEnv env{.home = tmp / "home"};
  return ScanContext{
      .root = root, .ignore = {}, .ignore_node = IgnoreNode::create(root, {}, env), .env = env};
}

// Six stat fields decide; nanoseconds, the device and permission bits that Git does not record do
// not. The executable bit does, since Git records it.
TEST(IndexSliceTest, ComparesTheFieldsGitRecords) {
  TempDir tmp;
  const std::string root = tmp / "tree";
  write_file(root + "/f", "body\n");
  const timespec old[2] = {{.tv_sec = std::time(nullptr) - 1000, .tv_nsec = 5},
                           {.tv_sec = std::time(nullptr) - 1000, .tv_nsec = 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/f").c_str(), old, 0), 0);
  const struct stat st = lstat_of(root + "/f");
  const StatData now = StatData::from_stat(st);
  struct Case {
    const char* name;
    void (*change)(StatData&, uint32_t&);
    std::optional<Kind> expected;
  };
  const Case cases[] = {
      {"equal", [](StatData&, uint32_t&) {}, std::nullopt},
      {"mtime nanoseconds", [](StatData& s, uint32_t&) { s.mtime_nsecs += 1; }, std::nullopt},
      {"ctime nanoseconds", [](StatData& s, uint32_t&) { s.ctime_nsecs += 1; }, std::nullopt},
      {"device", [](StatData& s, uint32_t&) { s.dev += 1; }, std::nullopt},
      {"mtime seconds", [](StatData& s, uint32_t&) { s.mtime_secs -= 1; }, Kind::kModified},
      {"ctime seconds", [](StatData& s, uint32_t&) { s.ctime_secs -= 1; }, Kind::kModified},
      {"inode", [](StatData& s, uint32_t&) { s.ino += 1; }, Kind::kModified},
      {"user", [](StatData& s, uint32_t&) { s.uid += 1; }, Kind::kModified},
      {"group", [](StatData& s, uint32_t&) { s.gid += 1; }, Kind::kModified},
      {"size", [](StatData& s, uint32_t&) { s.size += 1; }, Kind::kModified},
      {"executable bit", [](StatData&, uint32_t& m) { m = git::IndexEntry::kModeExecutable; },
       Kind::kModified},
  };
  const ScanContext ctx = plain_context(tmp, root);
  for (mode_t perm : {0644, 0600}) {  // group and other bits are not recorded
    ASSERT_EQ(::chmod((root + "/f").c_str(), perm), 0);
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} {:o}", c.name, perm));
      StatData recorded = StatData::from_stat(lstat_of(root + "/f"));
      uint32_t mode = blob_mode(st);
      c.change(recorded, mode);
      git::IndexFile index = git::IndexFile::empty("unused");
      index.append("f", git::IndexEntry{.stat = recorded, .mode = mode});
      const auto found = IndexSlice(index, now.mtime_secs + 1).diff(ctx);
      ASSERT_EQ(found.size(), c.expected ? 1u : 0u);
      if (c.expected) {
        EXPECT_EQ(found[0].reason.kind, *c.expected);
      }
    }
  }
}

// An entry flagged kRemove is treated exactly as if it were absent.
TEST(IndexSliceTest, RemovedEntriesCountAsAbsent) {
  TempDir tmp;
  const std::string root = tmp / "tree";
  write_file(root + "/kept", "kept\n");
  write_file(root + "/dropped", "dropped\n");
  git::IndexFile index = git::IndexFile::empty("unused");
  for (const char* p : {"dropped", "gone", "kept"}) {
    const struct stat st = lstat_of(root + "/kept");
    index.append(p, git::IndexEntry{.stat = StatData::from_stat(st),
                                    .flags = git::IndexEntry::kRemove,
                                    .mode = blob_mode(st)});
  }
  index.sort_entries();
  index.mutable_entries()[2].flags = 0;  // "kept" is active and clean
  const IndexSlice slice(index, std::nullopt);
  const ScanContext ctx = plain_context(tmp, root);
  EXPECT_TRUE(slice.diff(ctx).empty());
  EXPECT_TRUE(slice.diff_with_clean(ctx).empty());
  const RelPathBuf asked[] = {rel("dropped"), rel("gone"), rel("kept")};
  const std::vector<RelPath> refs(std::begin(asked), std::end(asked));
  EXPECT_EQ(changes_of(slice.diff_paths(refs, ctx)), (Changes{{"dropped", Kind::kAdded}}));
  EXPECT_EQ(changes_of(slice.discover(ctx)), (Changes{{"dropped", Kind::kAdded}}));
  ASSERT_EQ(slice.active_entries_with_paths().size(), 1u);
  EXPECT_EQ(slice.active_entries_with_paths()[0].second, "kept");
}

// Discovery drops a file with an active entry by its name within its directory's entries: names
// that sort around "/" ("a-b", "a.c", "a0" beside "a/"), a name tracked only in another directory,
// a removed entry, and files and directories swapped against the index are told apart, whether
// the root is written with a trailing "/" or not.
TEST(IndexSliceTest, DiscoveryKnowsTrackedFilesByDirectory) {
  TempDir tmp;
  const std::string root = tmp / "tree";
  const char* tracked[] = {"a/x", "a-b",   "a0/y", "s/t/u",
                           "top", "d/e/f", "g",    "s/t/v" /* removed */};
  const char* on_disk[] = {"a/x",   "a/y",   "a-b", "a.c",   "a0/y", "a0/x", "top",
                           "s/top", "s/t/u", "s/u", "s/t/v", "d/e",  "g/h"};
  for (const char* f : on_disk) write_file(root + "/" + f, "body\n");
  git::IndexFile index = git::IndexFile::empty("unused");
  for (const char* p : tracked) {
    index.append(
        p, git::IndexEntry{
               .flags = std::string_view(p) == "s/t/v" ? git::IndexEntry::kRemove : uint32_t{0},
               .mode = git::IndexEntry::kModeFile});
  }
  index.sort_entries();
  const IndexSlice slice(index, std::nullopt);
  const Changes expected = {{"a/y", Kind::kAdded},   {"a.c", Kind::kAdded}, {"a0/x", Kind::kAdded},
                            {"s/top", Kind::kAdded}, {"s/u", Kind::kAdded}, {"s/t/v", Kind::kAdded},
                            {"d/e", Kind::kAdded},   {"g/h", Kind::kAdded}};
  for (const std::string& r : {root, root + "/"}) {
    SCOPED_TRACE(r);
    const ScanContext ctx = plain_context(tmp, r);
    EXPECT_EQ(changes_of(slice.discover(ctx)), expected);
  }
}

// An empty index: the diffs find nothing, and discovery finds every file the rules let through.
TEST(IndexSliceTest, EmptyIndexFindsOnlyNewFiles) {
  TempDir tmp;
  const std::string root = tmp / "tree";
  for (const char* f : {"a.txt", "d/b.txt", "x.bak", ".git/HEAD", "node_modules/m.js"}) {
    write_file(root + "/" + f, "body\n");
  }
  const git::IndexFile index = git::IndexFile::empty("unused");
  const IndexSlice slice(index, std::nullopt);
  const ScanContext ctx = plain_context(tmp, root);
  EXPECT_TRUE(slice.diff(ctx).empty());
  EXPECT_TRUE(slice.diff_with_clean(ctx).empty());
  EXPECT_TRUE(slice.diff_paths({}, ctx).empty());
  EXPECT_EQ(slice.find_index("a.txt"), std::make_pair(false, size_t{0}));
  EXPECT_EQ(changes_of(slice.discover(ctx)),
            (Changes{{"a.txt", Kind::kAdded}, {"d/b.txt", Kind::kAdded}}));
}

// A path whose status cannot be queried for another reason than its absence (here a name longer
// than the system takes; without search permission on its directory when not run as root) is
// unreadable when it is tracked, and gives nothing when it is not.
TEST(IndexSliceTest, PathsThatCannotBeExaminedAreUnreadable) {
  TempDir tmp;
  const std::string root = tmp / "tree";
  write_file(root + "/d/f", "f\n");
  write_file(root + "/closed/f", "f\n");
  std::vector<std::string> tracked = {"d/" + std::string(300, 'n')};
  if (::geteuid() != 0) {
    tracked.emplace_back("closed/f");
    ASSERT_EQ(::chmod((root + "/closed").c_str(), 0), 0);
  }
  git::IndexFile index = git::IndexFile::empty("unused");
  for (const auto& p : tracked)
    index.append(p, git::IndexEntry{.mode = git::IndexEntry::kModeFile});
  index.sort_entries();
  const IndexSlice slice(index, std::nullopt);
  const ScanContext ctx = plain_context(tmp, root);
  Changes expected;
  for (const auto& p : tracked) expected.emplace(p, Kind::kUnreadable);
  EXPECT_EQ(changes_of(slice.diff(ctx)), expected);
  std::vector<RelPathBuf> asked;
  for (const auto& p : tracked) asked.push_back(rel(p));
  asked.push_back(rel("d/" + std::string(300, 'u')));  // not tracked
  const std::vector<RelPath> refs(asked.begin(), asked.end());
  EXPECT_EQ(changes_of(slice.diff_paths(refs, ctx)), expected);
  ::chmod((root + "/closed").c_str(), 0755);
}

// The diff's probe threads of this process right now, by the names the kernel holds. Counting
// only those keeps threads of the runtime (a sanitizer's own, say) out of the figure.
size_t probe_threads() {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread may end between the listing and the read: its name then reads as empty.
    std::ifstream in(task.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm.starts_with("diff-probe-")) ++n;
  }
  return n;
}

// However many chunks a diff has, it runs on at most diff_workers(chunks) threads, the calling one
// included, and still answers every entry in index order.
TEST(IndexSliceTest, ManyChunksRunOnABoundedPool) {
  TempDir tmp;
  testing::make_dirs(tmp / "tree");
  constexpr size_t kChunks = 120;
  git::IndexFile index = git::IndexFile::empty("unused");
  for (size_t i = 0; i < kChunks * kDiffChunkSize; ++i) {
    index.append(fmt::format("d{:03}/f{:06}", i / 1000, i),
                 git::IndexEntry{.mode = git::IndexEntry::kModeFile});
  }
  const IndexSlice slice(index, std::nullopt);
  const ScanContext ctx = plain_context(tmp, tmp / "tree");

  ASSERT_EQ(probe_threads(), 0u);
  std::atomic<bool> done{false};
  std::atomic<size_t> most{0};
  std::jthread sampler([&] {
    while (!done.load()) most = std::max(most.load(), probe_threads());
  });
  const std::vector<DiffEntry> found = slice.diff(ctx);
  done = true;
  sampler.join();

  // The calling thread is one of the workers; the others are spawned.
  EXPECT_GT(most.load(), 0u);
  EXPECT_LE(most.load(), diff_workers(kChunks) - 1);
  ASSERT_EQ(found.size(), index.entries().size());
  for (size_t i = 0; i < found.size(); ++i) {
    ASSERT_EQ(found[i].path.bytes(), slice.path(slice.entries()[i])) << i;
    ASSERT_EQ(found[i].reason.kind, Kind::kRemoved) << i;
  }
}

}  // namespace
}  // namespace vorlan::scan
