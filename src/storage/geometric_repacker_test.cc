/*
 * Checks the merging of packs in two layers. The first feeds made-up counts, sizes and times to
 * the pure split and choice functions, so each limit can be hit exactly without touching files.
 * The second has git write real packs into temporary directories, runs the inventory or a whole
 * merge over them, and compares the returned plan or error, and often the directory's full
 * contents before and after. Damage is done either before the merge starts or, through the
 * before_copy hook, between its checks and its first copy.
 */
#include "src/storage/geometric_repacker.h"

#include <dirent.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/bounded_run.h"
#include "tests/support/git_packs.h"
#include "tests/support/testing.h"

namespace vorlan::storage {
namespace {

// Expects a path ending in ".pack": the last five characters are cut off without being looked at.
std::string idx_of(const std::string& pack_path) {
  return pack_path.substr(0, pack_path.size() - 5) + ".idx";
}

// The scan runs from the largest count down and stops at the first one above factor times the sum
// below it. For {1, 1, 1, 100, 150} with factor 2, 150 does not exceed 2 * 103, but 100 exceeds 2
// * 3, so the three packs below it are the answer. In {1, 1, 4, 5} the 4 only equals 2 * 2, and
// equality does not pass.
TEST(GeometricSplitTest, MergesThePacksBelowTheFirstDominantPack) {
  const struct {
    const char* name;
    std::vector<uint32_t> counts;
    uint32_t factor;
    // How many packs, counted from the small end, are to be merged; nullopt leaves the decision to
    // the count threshold.
    std::optional<size_t> want;
  } cases[] = {
      {"no packs", {}, 2, std::nullopt},
      {"one pack", {5}, 2, std::nullopt},
      {"four equal packs", {10, 10, 10, 10}, 2, std::nullopt},
      {"largest outweighs all: no split", {1, 1, 1, 100}, 2, std::nullopt},
      {"largest outweighs all, scan stops there", {1, 1, 1, 100, 1000}, 2, std::nullopt},
      {"fourth outweighs the three below it", {1, 1, 1, 100, 150}, 2, 3},
      {"second pack only: one pack below, nothing to merge", {1, 100, 150, 200}, 2, std::nullopt},
      {"the scan takes the highest passing split", {1, 1, 10, 11, 100, 150}, 2, 4},
      {"empty packs are merged below a real one", {0, 0, 0, 7, 9}, 2, 3},
      {"equal count does not outweigh", {1, 1, 4, 5}, 2, std::nullopt},
      {"factor 3", {1, 1, 7, 9}, 3, 2},
      {"sums saturate instead of wrapping",
       {UINT32_MAX, UINT32_MAX, UINT32_MAX},
       UINT32_MAX,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(geometric_split(c.counts, c.factor), c.want);
  }
}

// An aggregate, so that a case can list packs as short brace lists. A pack without a time is dated
// at the epoch, which passes the age check unless the cut-off itself lies before the epoch.
struct Pack {
  const char* name;
  uint32_t objects;
  uint64_t size;
  int64_t mtime_secs = 0;  // 0: as when the index time cannot be read
  uint32_t mtime_nanos = 0;
};

// Keeps the given order. choose_packs does not sort, so the cases must list their packs by
// ascending object count, as the inventory would.
std::vector<PackInfo> infos(const std::vector<Pack>& packs) {
  std::vector<PackInfo> out;
  for (const Pack& p : packs) {
    out.push_back(PackInfo{.index_path = std::string(p.name) + ".idx",
                           .pack_path = std::string(p.name) + ".pack",
                           .index_mtime = {.secs = p.mtime_secs, .nanos = p.mtime_nanos},
                           .pack_size = p.size,
                           .object_count = p.objects});
  }
  return out;
}

// Choosing drops ineligible packs, sets a limit from the split or the count, then takes packs from
// the small end while their summed size fits. A pack that does not fit ends the taking and is not
// skipped: with sizes 400, 400, 400, 100, 100 and a cap of 1000, the third would make 1200, so
// only two are taken although a later one would fit.
TEST(ChoosePacksTest, HonoursEveryLimitOfTheLane) {
  // With the minimum age below, the cut-off is second 999820 exactly. An index dated one
  // nanosecond later is too young, while one dated at that instant is still eligible.
  constexpr int64_t kNow = 1'000'000;
  constexpr int64_t kMinAge = 180;
  const GeometricRepacker defaults{.pack_dir = "unused",
                                   .min_age = std::chrono::seconds(kMinAge),
                                   .pack_count_threshold = 4,
                                   .max_packs_per_merge = 64,
                                   .max_pack_bytes = 1000,
                                   .max_merge_bytes = 5000,
                                   .geometric_factor = 2};
  // Equal counts give no split: 10 does not exceed twice the 10 to 40 objects below it. The choice
  // then rests on the count, and five is above the threshold of four.
  const std::vector<Pack> five_equal = {
      {"a", 10, 100}, {"b", 10, 100}, {"c", 10, 100}, {"d", 10, 100}, {"e", 10, 100}};
  const struct {
    const char* name;
    std::vector<Pack> packs;
    // Changes the default limits for one case; null keeps them. The lambdas capture nothing, which
    // is what lets them convert to a plain function pointer.
    void (*tweak)(GeometricRepacker&);
    std::vector<std::string> want;  // chosen packs by name, in order
  } cases[] = {
      {"four equal packs at threshold 4 stay",
       {{"a", 10, 100}, {"b", 10, 100}, {"c", 10, 100}, {"d", 10, 100}},
       nullptr,
       {}},
      {"five equal packs merge", five_equal, nullptr, {"a", "b", "c", "d", "e"}},
      {"a young index is left alone",
       {{"a", 10, 100},
        {"young", 10, 100, kNow - kMinAge, 1},
        {"b", 10, 100},
        {"c", 10, 100},
        {"d", 10, 100},
        {"e", 10, 100}},
       nullptr,
       {"a", "b", "c", "d", "e"}},
      {"an index exactly at the cut-off is old enough",
       {{"a", 10, 100},
        {"edge", 10, 100, kNow - kMinAge, 0},
        {"b", 10, 100},
        {"c", 10, 100},
        {"d", 10, 100}},
       nullptr,
       {"a", "edge", "b", "c", "d"}},
      {"a pack above max_pack_bytes is never merged, one at it is",
       {{"a", 10, 100},
        {"b", 10, 1000},
        {"big", 10, 1001},
        {"c", 10, 100},
        {"d", 10, 100},
        {"e", 10, 100}},
       nullptr,
       {"a", "b", "c", "d", "e"}},
      {"the two smallest exceeding max_merge_bytes merge nothing",
       {{"a", 1, 900}, {"b", 1, 900}, {"c", 1, 10}, {"d", 1, 10}, {"e", 1, 10}, {"f", 1, 10}},
       [](GeometricRepacker& r) { r.max_merge_bytes = 1500; },
       {}},
      {"taking stops before the pack that would exceed max_merge_bytes",
       {{"a", 10, 400}, {"b", 10, 400}, {"c", 10, 400}, {"d", 10, 100}, {"e", 10, 100}},
       [](GeometricRepacker& r) { r.max_merge_bytes = 1000; },
       {"a", "b"}},
      {"max_packs_per_merge caps the count",
       five_equal,
       [](GeometricRepacker& r) { r.max_packs_per_merge = 3; },
       {"a", "b", "c"}},
      {"a tiny smallest pack leaves the choice to the count",
       {{"a", 1, 10}, {"b", 10, 100}, {"c", 10, 100}, {"d", 10, 100}, {"e", 10, 100}},
       nullptr,
       {"a", "b", "c", "d", "e"}},
      {"a geometric split merges below the threshold",
       {{"a", 1, 10}, {"b", 1, 10}, {"c", 1, 10}, {"d", 100, 200}, {"e", 150, 300}},
       [](GeometricRepacker& r) { r.pack_count_threshold = 100; },
       {"a", "b", "c"}},
      {"the split is counted among eligible packs only",
       {{"a", 1, 10}, {"b", 1, 10}, {"young", 1, 10, kNow, 0}, {"c", 100, 200}, {"d", 150, 300}},
       [](GeometricRepacker& r) { r.pack_count_threshold = 100; },
       {"a", "b"}},
      {"a cut-off before the epoch keeps only older indexes",
       {{"a", 1, 10, -10, 0}, {"b", 1, 10, -5, 0}, {"c", 1, 10}},
       [](GeometricRepacker& r) {
         // Puts the cut-off at second -1. Packs dated -10 and -5 are older and stay, while the one
         // dated 0 is later and is dropped.
         r.min_age = std::chrono::seconds(kNow + 1);
         // Two packs of one object each give no split, so the threshold must be below two for them
         // to be merged at all.
         r.pack_count_threshold = 1;
       },
       {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that one case's tweak does not reach the next.
    GeometricRepacker repacker = defaults;
    if (c.tweak) c.tweak(repacker);
    std::vector<std::string> got;
    for (const PackInfo& p : choose_packs(repacker, infos(c.packs), FileTime{.secs = kNow})) {
      got.push_back(p.pack_path.substr(0, p.pack_path.size() - 5));
    }
    EXPECT_EQ(got, c.want);
  }
}

// Only "*.idx" files with a regular ".pack" beside them and an index that loads are packs.
TEST(InventoryPacksTest, ListsLoadablePairsByObjectCount) {
  testing::TempDir dir;
  const std::string repo = dir / "repo";
  testing::git(dir.path(), {"init", "-q", "repo"});
  const auto ids =
      testing::git_write_blobs(repo, {"one\n", "two\n", "three\n", "four\n", "five\n", "six\n"});
  const std::string packs = dir / "packs";
  // The packs are made with three, one and two objects, so the order expected below is not the
  // order of their creation.
  const std::string three = testing::git_pack_objects(repo, packs, {ids[0], ids[1], ids[2]});
  const std::string one = testing::git_pack_objects(repo, packs, {ids[3]});
  const std::string two = testing::git_pack_objects(repo, packs, {ids[4], ids[5]});
  const std::string some_idx = testing::read_file(idx_of(one));
  const std::string some_pack = testing::read_file(one);
  // Each of these index files breaks one condition: an extension in capitals, a name whose only
  // dot is the leading one, no data file beside it, a directory in the data file's place, and
  // contents that do not parse as an index.
  for (const std::string name : {"UPPER", "", "orphan", "dirpack", "corrupt"}) {
    testing::write_file(packs + "/" + name + (name == "UPPER" ? ".IDX" : ".idx"),
                        name == "corrupt" ? "not an index" : some_idx);
  }
  // These data files are sound and regular, so the three names can be refused only because of
  // their index files, not because a pack is missing.
  testing::write_file(packs + "/UPPER.pack", some_pack);
  testing::write_file(packs + "/.pack", some_pack);
  testing::write_file(packs + "/corrupt.pack", some_pack);
  testing::make_dirs(packs + "/dirpack.pack");
  // The first element is the access time and the second the modification time. A nanosecond part
  // other than zero shows that the inventory keeps it instead of rounding to seconds.
  const timespec times[2] = {{.tv_sec = 1234, .tv_nsec = 5678}, {.tv_sec = 1234, .tv_nsec = 5678}};
  ASSERT_EQ(::utimensat(AT_FDCWD, idx_of(three).c_str(), times, 0), 0);

  const std::vector<PackInfo> got = inventory_packs(packs);
  // Must stop the test on a mismatch, since the loop below indexes three elements.
  ASSERT_EQ(got.size(), 3u);
  const struct {
    std::string pack;
    uint32_t objects;
  } want[] = {{one, 1}, {two, 2}, {three, 3}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].pack_path, want[i].pack);
    EXPECT_EQ(got[i].index_path, idx_of(want[i].pack));
    EXPECT_EQ(got[i].object_count, want[i].objects);
    EXPECT_EQ(got[i].pack_size, testing::read_file(want[i].pack).size());
  }
  EXPECT_EQ(got[2].index_mtime, (FileTime{.secs = 1234, .nanos = 5678}));
  // This index was written during the test and keeps its own time, so the time set above has gone
  // to the right pack only.
  EXPECT_GT(got[0].index_mtime.secs, 1234);

  // A directory that cannot be opened gives an empty list, not an error.
  EXPECT_TRUE(inventory_packs(dir / "missing").empty());
}

// A path without a slash comes back whole, because npos + 1 wraps to 0.
std::string file_name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A directory as it stands: every file name with its bytes.
std::map<std::string, std::string> snapshot_dir(const std::string& dir) {
  // Ordered by name, so two snapshots compare equal whatever order the directory lists its entries
  // in.
  std::map<std::string, std::string> files;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") files[name] = testing::read_file(dir + "/" + name);
    }
    ::closedir(d);
  }
  return files;
}

// A scratch repository to make objects in, and a bare repository whose pack directory is merged.
class MergeTest : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture, so tests share neither objects nor packs.
  void SetUp() override {
    testing::git(dir_.path(), {"init", "-q", "work"});
    testing::git(dir_.path(), {"init", "-q", "--bare", "store.git"});
  }
  std::string work() const { return dir_ / "work"; }
  std::string pack_dir() const { return dir_ / "store.git/objects/pack"; }
  // A pack of `bodies` in the store, whole objects only.
  std::string pack(const std::vector<std::string>& bodies,
                   const std::vector<std::string>& extra_args = {"--window=0"}) {
    // The loose objects stay in the work repository and only the pack lands in the store, so after
    // a merge the store has no other copy to hide a lost object. The window of 0 keeps git from
    // making deltas, which a merge refuses.
    return testing::git_pack_objects(work(), pack_dir(), testing::git_write_blobs(work(), bodies),
                                     extra_args);
  }
  // The other settings keep their defaults. With a minimum age of zero, packs made a moment ago
  // are already eligible.
  GeometricRepacker repacker(size_t threshold = 4) const {
    return GeometricRepacker{.pack_dir = pack_dir(), .pack_count_threshold = threshold};
  }

  testing::TempDir dir_;
};

// Five small packs, two of them sharing an object, become one pack that git accepts with the
// same objects; after the superseded files are deleted the store is whole.
TEST_F(MergeTest, MergesSmallPacksIntoOneThatGitAccepts) {
  // The counts are 1, 2, 3, 4 and 5, and none exceeds twice the sum below it (the closest, 2, only
  // equals 2 * 1). So there is no split, and all five are merged because five is above the
  // threshold of four.
  std::vector<std::string> packs = {pack({"a\n"}), pack({"b\n", "shared\n"}),
                                    pack({"c\n", "d\n", "shared\n"}),
                                    pack({"e\n", "f\n", "g\n", "h\n"}),
                                    pack({"i\n", "j\n", "k\n", "l\n", std::string(200'000, 'm')})};
  // The packs hold 15 entries, but the shared object counts once, so 14 distinct objects are
  // expected in the new pack.
  std::set<std::string> all_ids;
  for (const std::string& p : packs) {
    for (const std::string& id : testing::git_pack_ids(p)) all_ids.insert(id);
  }

  auto plan = repacker().run_merge();
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  // The outer result says whether the run failed, the inner optional whether it merged anything;
  // both must hold before the plan is read.
  ASSERT_TRUE(plan->has_value());
  EXPECT_EQ((*plan)->packs_merged, 5u);
  EXPECT_EQ((*plan)->objects_written, all_ids.size());
  std::vector<std::string> want_obsolete;
  for (const std::string& p : packs) {  // made in ascending object count: the merge order
    want_obsolete.push_back(p);
    want_obsolete.push_back(idx_of(p));
  }
  EXPECT_EQ((*plan)->obsolete_files, want_obsolete);

  // Does the caller's part, since the merge deletes none of the files it supersedes. From here on,
  // git can find the objects only in the new pack.
  for (const std::string& path : (*plan)->obsolete_files) ASSERT_EQ(::unlink(path.c_str()), 0);
  const std::vector<PackInfo> left = inventory_packs(pack_dir());
  ASSERT_EQ(left.size(), 1u);
  testing::git(dir_ / "store.git", {"verify-pack", "-v", left[0].index_path});
  const std::vector<std::string> ids = testing::git_pack_ids(left[0].pack_path);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), all_ids);
  EXPECT_EQ(ids.size(), all_ids.size()) << "an object was written twice";
  // No commit or tree refers to these blobs, so without --no-dangling git would report each of
  // them.
  testing::git(dir_ / "store.git", {"fsck", "--strict", "--no-dangling"});
}

// The plan names exactly the files the new pack supersedes, or nothing when no merge is due.
TEST(MergePlanTest, NamesExactlyTheSupersededFiles) {
  // A lone pack passes a threshold of 0 but is still left alone, as fewer than two packs taken
  // means no merge. With counts 1 and 2, 2 does not exceed 2 * 1, so the threshold decides. With
  // counts 0 and 2 the largest pack outweighs the rest, which also yields no split, and the
  // threshold of 1 lets both merge.
  const struct {
    const char* name;
    std::vector<std::vector<std::string>> packs;  // the blobs of each pack, smallest first
    size_t threshold;
    bool want_plan;
    std::vector<size_t> want_obsolete;  // packs whose two files are superseded, in merge order
    size_t want_objects;
  } cases[] = {
      {"no pack directory", {}, 0, false, {}, 0},
      {"a single pack", {{"x\n"}}, 0, false, {}, 0},
      {"two packs, threshold 4", {{"x\n"}, {"y\n", "z\n"}}, 4, false, {}, 0},
      {"two packs, threshold 1", {{"x\n"}, {"y\n", "z\n"}}, 1, true, {0, 1}, 3},
      // The new pack is the full pack byte for byte, under the same name: only the empty pack is
      // superseded.
      {"a pack merged with an empty one keeps its name", {{}, {"x\n", "y\n"}}, 1, true, {0}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::git(dir.path(), {"init", "-q", "work"});
    // A plain directory, not part of a repository: a merge needs only the pack files. In the case
    // without packs nothing creates it, so the run meets a missing directory.
    const std::string pack_dir = dir / "store/pack";
    std::vector<std::string> packs;
    for (const auto& bodies : c.packs) {
      packs.push_back(testing::git_pack_objects(
          dir / "work", pack_dir, testing::git_write_blobs(dir / "work", bodies), {"--window=0"}));
    }
    const GeometricRepacker repacker{.pack_dir = pack_dir, .pack_count_threshold = c.threshold};
    auto plan = repacker.run_merge();
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    ASSERT_EQ(plan->has_value(), c.want_plan);
    if (!c.want_plan) continue;
    std::vector<std::string> want;
    for (size_t i : c.want_obsolete) {
      want.push_back(packs[i]);
      want.push_back(idx_of(packs[i]));
    }
    EXPECT_EQ((*plan)->obsolete_files, want);
    // Counts every chosen pack, including one that keeps its name: merging the empty pack with the
    // full one gives two merged packs but only one pair of obsolete files.
    EXPECT_EQ((*plan)->packs_merged, c.packs.size());
    EXPECT_EQ((*plan)->objects_written, c.want_objects);
  }
}

// A chosen pack that cannot be merged fails the run and leaves the directory as it was; one
// damaged inside (an entry without the CRC-32 its index records) is removed.
TEST_F(MergeTest, FailureChangesNothing) {
  // Two long texts that differ by one line make git store one as a delta of the other, unless the
  // window is 0.
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + "\n";
  const struct {
    const char* name;
    std::vector<std::string> extra_args;  // how the damaged pack is written
    // Null leaves the pack as git wrote it. The appended byte shifts the last 20 bytes of the
    // file, so they no longer match the checksum in the index, and the merge fails before copying
    // anything.
    void (*damage)(const std::string& pack_path);
    std::string want_prefix;  // of the error's message, after any "{pack}" and "{idx}"
    bool removed = false;     // the damaged pack's files are gone
  } cases[] = {
      {"a pack with deltas", {}, nullptr, "failed to open pack index {idx}"},
      {"a pack that does not end with its checksum",
       {"--window=0"},
       [](const std::string& p) { testing::write_file(p, testing::read_file(p) + "x"); },
       "{pack}: does not end with the pack checksum recorded in its index"},
      {"a damaged entry",
       {"--window=0"},
       [](const std::string& p) {
         std::string bytes = testing::read_file(p);
         // The pack header takes 12 bytes, so byte 40 falls inside the first entry, whose
         // compressed text is far longer than that. The trailer is untouched and still matches the
         // index, so the fault shows only when the entry is copied and its CRC-32 computed.
         bytes[40] = static_cast<char>(bytes[40] ^ 0x55);
         testing::write_file(p, bytes);
       },
       "CRC32 mismatch for ",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case removes the store at its end, so it is made again here. In the first case SetUp
    // has already made it, and a repeated git init does no harm.
    testing::git(dir_.path(), {"init", "-q", "--bare", "store.git"});
    // Four packs of one object and a victim of two make five, just above the threshold. The victim
    // has the highest count and is merged last, so in the CRC case four entries have already been
    // written when the merge fails.
    for (const char* body : {"a\n", "b\n", "c\n", "d\n"}) pack({body});
    const std::string victim = pack({text, text + "one more line\n"}, c.extra_args);
    if (c.damage) {
      // Git creates pack files read-only.
      testing::make_writable(victim);
      c.damage(victim);
    }
    // Taken after the damage, so that the comparison shows only what the merge itself changed.
    const auto before = snapshot_dir(pack_dir());

    auto plan = repacker().run_merge();
    ASSERT_FALSE(plan.has_value());
    std::string want = c.want_prefix;
    if (auto at = want.find("{idx}"); at != std::string::npos) want.replace(at, 5, idx_of(victim));
    if (auto at = want.find("{pack}"); at != std::string::npos) want.replace(at, 6, victim);
    EXPECT_TRUE(plan.error().message().starts_with(want)) << plan.error().message();
    auto want_dir = before;
    if (c.removed) {
      want_dir.erase(file_name_of(victim));
      want_dir.erase(file_name_of(idx_of(victim)));
    }
    // Compares names and bytes, so a temporary file left by the abandoned writer would fail the
    // test too.
    EXPECT_EQ(snapshot_dir(pack_dir()), want_dir);
    // Only the delta case has no damage function. Its message names the index, and the real reason
    // is in the error's source.
    if (c.damage == nullptr) {
      ASSERT_NE(plan.error().source(), nullptr);
      EXPECT_TRUE(plan.error().source()->message().starts_with("unexpected delta entry at offset "))
          << plan.error().source()->message();
    }
    testing::run({"rm", "-rf", dir_ / "store.git"});
  }
}

// A crash can damage several packs at once: the merge that meets the first damaged entry checks
// the chosen packs it has not copied yet, and removes each damaged one with it; the sound ones
// stay for the next merge.
TEST_F(MergeTest, EveryDamagedPackOfAFailedMergeGoes) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + "\n";
  for (const char* body : {"a\n", "b\n", "c\n", "d\n"}) pack({body});
  std::vector<std::string> victims;
  for (const char* tail : {"first\n", "second\n"}) {
    // The tails give the two victims different objects. If they shared them, the second would have
    // its entries dropped as duplicates, leaving nothing in it to check.
    victims.push_back(pack({text + tail, text + tail + "one more line\n"}, {"--window=0"}));
    testing::make_writable(victims.back());
    std::string bytes = testing::read_file(victims.back());
    // Byte 40 lies in the first entry's data, past the 12-byte pack header, and the XOR changes it
    // whatever its value.
    bytes[40] = static_cast<char>(bytes[40] ^ 0x55);
    testing::write_file(victims.back(), bytes);
  }
  auto want = snapshot_dir(pack_dir());
  for (const std::string& victim : victims) {
    want.erase(file_name_of(victim));
    want.erase(file_name_of(idx_of(victim)));
  }

  // The counts are 1, 1, 1, 1, 2 and 2, so both victims come last. The copy stops at the first of
  // them; the second is found by the check of the packs not copied yet.
  auto plan = repacker().run_merge();
  ASSERT_FALSE(plan.has_value());
  EXPECT_TRUE(plan.error().message().starts_with("CRC32 mismatch for ")) << plan.error().message();
  EXPECT_EQ(snapshot_dir(pack_dir()), want);
}

// A chosen pack that another process cuts short after the choice, while the merge runs, fails
// that merge with a read error; the process lives on (a mapped pack would have raised SIGBUS) and
// the directory holds nothing new.
TEST_F(MergeTest, PackCutShortUnderTheMergeIsAnError) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  for (const char* body : {"a\n", "b\n", "c\n", "d\n"}) pack({body});
  const std::string victim = pack({text, text + "one more line\n"});
  testing::make_writable(victim);
  // The size before any cut. Each case below keeps less than this, so at least the end of the last
  // entry is gone.
  const uint64_t full = testing::read_file(victim).size();
  const struct {
    const char* name;
    uint64_t keep;  // bytes of the victim left
  } cases[] = {{"cut to half", full / 2}, {"cut to its header", 12}, {"emptied", 0}};
  const std::string saved = testing::read_file(victim);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the whole pack, which the case before has cut short.
    testing::write_file(victim, saved);
    const auto before = snapshot_dir(pack_dir());
    GeometricRepacker r = repacker();
    // Runs after the victim has been listed and its trailer checked, so the cut is met only by the
    // copy. A read error is not a CRC mismatch, so the merge does not remove the pack.
    r.before_copy = [&] { ASSERT_EQ(::truncate(victim.c_str(), static_cast<off_t>(c.keep)), 0); };
    const testing::BoundedRun run = testing::run_bounded([&] {
      auto plan = r.run_merge();
      return plan ? std::string("merged") : plan.error().message();
    });
    ASSERT_TRUE(run.ended) << run.outcome;
    EXPECT_TRUE(run.outcome.starts_with("I/O error: unexpected EOF at offset ")) << run.outcome;
    auto after = snapshot_dir(pack_dir());
    // The victim's bytes were changed by the test itself, so it is left out on both sides. Its
    // index is still compared and must be there unchanged.
    after.erase(file_name_of(victim));
    auto want = before;
    want.erase(file_name_of(victim));
    EXPECT_EQ(after, want);
  }
}

}  // namespace
}  // namespace vorlan::storage
