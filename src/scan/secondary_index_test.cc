/*
 * Runs SecondaryIndex against real files in temporary directories: loading and recovery first,
 * then patches, then whole-tree scans. The helpers write a genuine index through IndexFile and
 * turn loaded entries into strings, so an expected state reads as a list of paths in index order.
 * Patch tests check both the returned ApplyPatchResult and the entries left in memory. The scan
 * test records a tree through apply_patch, edits the disk, and compares what the scans report.
 */
#include "src/scan/secondary_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "src/scan/change_detection.h"
#include "tests/support/testing.h"

namespace vorlan::scan {
namespace {

using git::IndexEntry;
using git::IndexFile;
using testing::TempDir;

// Dereferences without a check, so it is for literals known to be valid relative paths.
RelPathBuf rel(std::string_view p) { return *RelPathBuf::try_from_bstr(p); }

// The time is fixed, so two values from here differ in size alone.
StatData stat_of_size(uint32_t size) { return StatData{.mtime_secs = 1700000000, .size = size}; }

// Writes a real index file, each entry with the empty blob's id and size 1, values the patch tests
// then overwrite. The fatal assertions need a void function and leave only this helper, not the
// test that called it.
void write_index(const std::string& path, std::initializer_list<const char*> paths) {
  IndexFile index = IndexFile::empty(path);
  for (const char* p : paths) {
    index.append(p, IndexEntry{.stat = stat_of_size(1),
                               .id = git::ObjectId::empty_blob(),
                               .mode = IndexEntry::kModeFile});
  }
  // Lookups and displace() search the entries by binary search, so the file has to hold them in
  // path order.
  index.sort_entries();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(index.write(fd).has_value());
  ::close(fd);
}

// lstat does not follow links, so a link that points to itself still counts as existing; stat
// would fail on it.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Missing and corrupt files give an empty index (a corrupt one is deleted); only a file that
// cannot be read is an error, and then it stays.
TEST(SecondaryIndexTest, LoadsAndRecovers) {
  TempDir dir;
  const std::string good = dir / "good";
  write_index(good, {"a", "b/c"});
  const std::string bytes = testing::read_file(good);
  std::string flipped = bytes;
  // Byte 20 lies past the 12-byte header, in the first entry's stat data. The layout still parses,
  // so the trailing checksum is what gives the change away.
  flipped[20] ^= 0x40;
  std::string zero_trailer = bytes;
  // The last 20 bytes are the file's checksum. With all of them zero the file is expected to load
  // in full, both entries included.
  zero_trailer.replace(bytes.size() - 20, 20, std::string(20, '\0'));
  std::string escaping = bytes;
  escaping.replace(escaping.find("b/c"), 3, "../");  // same length, invalid path
  // Zeroing the checksum as well lets the load get as far as the path; otherwise the mismatch
  // would reject the file first and the path rule would go untested.
  escaping.replace(escaping.size() - 20, 20, std::string(20, '\0'));

  // Only a file that loads has a time and is still there afterwards. "cut short" loses the 20-byte
  // checksum and the ten bytes before it.
  const struct {
    const char* name;
    std::optional<std::string> bytes;  // absent: no file
    size_t entries;
    bool mtime;
    bool file_after;
  } cases[] = {
      {"missing", std::nullopt, 0, false, false},
      {"whole", bytes, 2, true, true},
      {"zero trailer", zero_trailer, 2, true, true},
      {"cut short", bytes.substr(0, bytes.size() - 30), 0, false, false},
      {"one byte changed", flipped, 0, false, false},
      {"invalid path", escaping, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    if (c.bytes) testing::write_file(path, *c.bytes);
    auto index = SecondaryIndex::at_or_default(path);
    ASSERT_TRUE(index.has_value()) << index.error().message();
    EXPECT_EQ(index->index().entries().size(), c.entries);
    // Checked for recovered indexes too: an empty one must still know its format version and the
    // path it will be written to.
    EXPECT_EQ(index->index().version(), 2u);
    EXPECT_EQ(index->index().file_path(), path);
    EXPECT_EQ(index->index_mtime_secs().has_value(), c.mtime);
    EXPECT_EQ(exists(path), c.file_after);
  }
}

TEST(SecondaryIndexTest, UnreadableFileIsAnErrorAndStays) {
  TempDir dir;
  std::vector<std::string> paths = {dir / "a-directory", dir / "link-loop"};
  testing::make_dirs(paths[0]);
  // The target is relative to the link's own directory, so the link leads back to itself. Were
  // this error taken for corruption, unlink would remove the link and the exists() check below
  // would fail.
  ASSERT_EQ(::symlink("link-loop", paths[1].c_str()), 0);  // opening it fails with ELOOP
  if (::geteuid() != 0) {                                  // permissions do not bind root
    paths.push_back(dir / "no-permission");
    write_index(paths.back(), {"a"});
    ASSERT_EQ(::chmod(paths.back().c_str(), 0), 0);
  }
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    auto index = SecondaryIndex::at_or_default(path);
    ASSERT_FALSE(index.has_value());
    EXPECT_EQ(index.error().message(), "failed to read index at " + path);
    EXPECT_TRUE(exists(path));
  }
}

// Flagged entries stay in the list with a suffix, because a removal marks an entry and does not
// erase it.
std::vector<std::string> entry_paths(const SecondaryIndex& index) {
  std::vector<std::string> out;
  for (const auto& e : index.index().entries()) {
    out.push_back(std::string(index.index().path(e)) + (e.removed() ? " (removed)" : ""));
  }
  return out;
}

TEST(SecondaryIndexTest, AppliesPatches) {
  TempDir dir;
  write_index(dir / "index", {"keep", "m", "z"});
  auto index = SecondaryIndex::at_or_default(dir / "index");
  ASSERT_TRUE(index.has_value());
  // Differs from the empty blob's id that write_index records, so the check on "z" shows that the
  // id was really overwritten.
  const git::ObjectId id = *git::ObjectId::from_hex("0123456789012345678901234567890123456789");

  // Remove, update, add and a removal of nothing, in one patch.
  ApplyPatchResult r = index->apply_patch(Patch{
      {rel("m"), PatchOp::remove()},
      {rel("nothing"), PatchOp::remove()},
      {rel("z"), PatchOp::upsert(id, IndexEntry::kModeExecutable, stat_of_size(7))},
      {rel("a/new"), PatchOp::upsert(id, IndexEntry::kModeFile, stat_of_size(3))},
  });
  EXPECT_EQ(r.removed, 1u);
  EXPECT_EQ(r.not_found, 1u);
  EXPECT_EQ(r.updated, 1u);
  EXPECT_EQ(r.added, 1u);
  // Grouped by kind of operation, not by patch order, and "nothing" is left out because no entry
  // was touched for it.
  EXPECT_EQ(r.paths, (std::vector<RelPathBuf>{rel("m"), rel("z"), rel("a/new")}));
  EXPECT_EQ(entry_paths(*index), (std::vector<std::string>{"a/new", "keep", "m (removed)", "z"}));
  // "z" is at position 3: "a/new" sorted in at the front, and the flagged "m" still occupies
  // position 2.
  const IndexEntry& z = index->index().entries()[3];
  EXPECT_EQ(z.id, id);
  EXPECT_EQ(z.mode, IndexEntry::kModeExecutable);
  EXPECT_EQ(z.stat, stat_of_size(7));

  // A removed path upserted again is revived in place: it is held once.
  r = index->apply_patch(Patch{{rel("m"), PatchOp::upsert(id, IndexEntry::kModeFile, {})}});
  // The lookup also finds flagged entries, so a revival counts as an update. Appending instead
  // would leave two entries for "m".
  EXPECT_EQ(r.updated, 1u);
  EXPECT_EQ(r.added, 0u);
  EXPECT_EQ(entry_paths(*index), (std::vector<std::string>{"a/new", "keep", "m", "z"}));

  r = index->apply_patch(Patch{{rel("gone"), PatchOp::remove()}});
  EXPECT_EQ(r.not_found, 1u);
  EXPECT_TRUE(r.paths.empty());
  EXPECT_EQ(entry_paths(*index).size(), 4u);
}

// As in git's index, a path is a file or a directory, never both: an addition removes an entry
// naming one of its directories as a file, and the entries below it; neighbours that sort
// between "a" and "a/" stay, and an entry is removed once.
TEST(SecondaryIndexTest, AdditionsDisplaceWhatTheyReplace) {
  const git::ObjectId id = *git::ObjectId::from_hex("0123456789012345678901234567890123456789");
  const auto add = PatchOp::upsert(id, IndexEntry::kModeFile, stat_of_size(2));
  // In byte order '-' and '.' come before '/', and '0' after it. So for a new file "a", the run of
  // entries below it starts at "a/b", past "a-b" and "a.txt", and ends before "a0".
  const struct {
    std::string_view name;
    std::initializer_list<const char*> entries;
    Patch patch;
    std::vector<std::string> after;
    // Follows patch order, not index order: in the last case "q/1" displaces "q" before "p/x/2"
    // displaces "p". "q/3" then looks "q" up again, finds it flagged and adds nothing.
    std::vector<RelPathBuf> displaced;  // the removals the additions made, in order
  } cases[] = {
      {"a file becomes a directory",
       {"a", "a-b", "a.txt", "ab/c"},
       {{rel("a/b"), add}},
       {"a (removed)", "a-b", "a.txt", "a/b", "ab/c"},
       {rel("a")}},
      {"a nested file becomes a deep directory",
       {"x/y", "x/y.c", "x/z"},
       {{rel("x/y/z/f"), add}},
       {"x/y (removed)", "x/y.c", "x/y/z/f", "x/z"},
       {rel("x/y")}},
      {"a directory becomes a file",
       {"a-b", "a.txt", "a/b", "a/c/d", "a0", "ab"},
       {{rel("a"), add}},
       {"a", "a-b", "a.txt", "a/b (removed)", "a/c/d (removed)", "a0", "ab"},
       {rel("a/b"), rel("a/c/d")}},
      {"several files into the directory that was a file",
       {"d", "e"},
       {{rel("d/1"), add}, {rel("d/2"), add}, {rel("d/sub/3"), add}},
       {"d (removed)", "d/1", "d/2", "d/sub/3", "e"},
       {rel("d")}},
      {"the file given as removed too",
       {"a", "b"},
       {{rel("a"), PatchOp::remove()}, {rel("a/b"), add}},
       {"a (removed)", "a/b", "b"},
       {}},
      {"additions out of path order",
       {"p", "q", "s"},
       {{rel("q/1"), add}, {rel("p/x/2"), add}, {rel("q/3"), add}, {rel("r"), add}},
       {"p (removed)", "p/x/2", "q (removed)", "q/1", "q/3", "r", "s"},
       {rel("q"), rel("p")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_index(dir / "index", c.entries);
    auto index = SecondaryIndex::at_or_default(dir / "index");
    ASSERT_TRUE(index.has_value());
    size_t removals = 0;
    // Each removal in the table names an entry that exists, so the number of removals is also the
    // number of entries they mark.
    for (const auto& [path, op] : c.patch) removals += op.kind == PatchOp::Kind::kRemove;
    const ApplyPatchResult r = index->apply_patch(c.patch);
    EXPECT_EQ(entry_paths(*index), c.after);
    EXPECT_EQ(r.removed, removals + c.displaced.size());
    // Cuts the removals and updates off the front of the paths and the additions off the back. For
    // {d, d/1, d/2, d/sub/3} with three additions, {d} is left; for {a, a/b} with one removal and
    // one addition, nothing is.
    const std::vector<RelPathBuf> displaced(
        r.paths.begin() + static_cast<ptrdiff_t>(removals + r.updated),
        r.paths.end() - static_cast<ptrdiff_t>(r.added));
    EXPECT_EQ(displaced, c.displaced);
  }
}

// A full scan reports the changes of the entries first, then the files the index does not hold;
// discovery alone reports only the latter. Removed-flagged entries count as absent.
TEST(SecondaryIndexTest, FullScanListsEntryChangesBeforeNewFiles) {
  // A home of its own keeps the excludes file in the home of whoever runs the test out of the
  // rules.
  TempDir home, dir;
  const std::string root = dir / "tree";
  for (const char* p : {"same", "sub/changed", "dropped", "gone"}) {
    testing::write_file(root + "/" + p, std::string("content of ") + p);
  }
  const ignore::UserEnv env{.home = home.path()};
  // The ignore node is built from the same root, settings and environment as the context, which is
  // the condition for the walk to reuse its rules.
  const ScanContext ctx{
      .root = root, .ignore = {}, .ignore_node = IgnoreNode::create(root, {}, env), .env = env};
  auto index = SecondaryIndex::at_or_default(dir / "secondary-index");
  ASSERT_TRUE(index.has_value());
  // Record the tree as a snapshot would have; no index time, so no entry is racily clean.
  Patch patch;
  PathProber prober(ctx);
  for (const char* p : {"same", "sub/changed", "dropped", "gone"}) {
    const PathProbe probe = prober.probe(rel(p));
    ASSERT_EQ(probe.kind, PathProbe::Kind::kFile) << p;
    // The id is the empty blob's although the files have content, so "same" goes unreported on the
    // strength of its stat data. That stat data comes from the prober, taken before the edits
    // below.
    patch.emplace_back(rel(p), PatchOp::upsert(git::ObjectId::empty_blob(), IndexEntry::kModeFile,
                                               probe.observation.stat));
  }
  index->apply_patch(patch);
  // A second patch, since one patch may hold only one operation per path. The file stays on disk,
  // so the scans must find it as new.
  index->apply_patch(Patch{{rel("dropped"), PatchOp::remove()}});
  ASSERT_FALSE(index->index_mtime_secs().has_value());

  // The size goes from 22 to 26 bytes, so the change shows even if the modification time comes out
  // the same.
  testing::write_file(root + "/sub/changed", "longer content than before");
  ASSERT_EQ(::unlink((root + "/gone").c_str()), 0);
  testing::write_file(root + "/new", "n");
  testing::write_file(root + "/new.zip", "ignored by the defaults");
  testing::write_file(root + "/.git/config", "never reported");

  const std::vector<DiffEntry> found = index->full_scan(ctx);
  std::vector<std::string> listed;
  for (const DiffEntry& d : found) {
    listed.push_back(d.path.str() + " " + std::to_string(static_cast<int>(d.reason.kind)));
  }
  using K = DiffReason::Kind;
  const auto line = [](const char* p, K k) {
    return std::string(p) + " " + std::to_string(static_cast<int>(k));
  };
  // Fatal, because the lines below index and slice the list. The four are "gone", "sub/changed",
  // "dropped" and "new"; "same" and the ignored files are absent.
  ASSERT_EQ(listed.size(), 4u);
  // The entries' changes in index order, then the new files in any order.
  EXPECT_EQ(listed[0], line("gone", K::kRemoved));
  EXPECT_EQ(listed[1], line("sub/changed", K::kModified));
  std::vector<std::string> added(listed.begin() + 2, listed.end());
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added, (std::vector<std::string>{line("dropped", K::kAdded), line("new", K::kAdded)}));

  std::vector<std::string> discovered;
  for (const DiffEntry& d : index->discover(ctx)) discovered.push_back(d.path.str());
  std::sort(discovered.begin(), discovered.end());
  EXPECT_EQ(discovered, (std::vector<std::string>{"dropped", "new"}));
  // Still four, the flagged "dropped" among them: scanning neither erases entries nor adds what it
  // finds.
  EXPECT_EQ(index->slice().entries().size(), 4u);
}

}  // namespace
}  // namespace vorlan::scan
