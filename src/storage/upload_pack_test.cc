#include "src/storage/upload_pack.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "src/git/commit.h"
#include "src/git/sha1.h"
#include "src/git/sha256.h"
#include "src/git/tree.h"
#include "tests/support/git_packs.h"
#include "tests/support/testing.h"

namespace vorlan::storage {
namespace {

using base::PackBuildError;

// Digest and size must be what sha256sum and the file system say, across the 64 KiB blocks.
TEST(Sha256AndSizeTest, MatchesSha256sum) {
  testing::TempDir dir;
  for (size_t size : {size_t{0}, size_t{1}, size_t{65'536}, size_t{65'537}, size_t{200'003}}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + i / 7);
    const std::string path = dir / ("f" + std::to_string(size));
    testing::write_file(path, bytes);
    auto got = sha256_and_size(path);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    const testing::RunResult want = testing::run({"sha256sum", path});
    EXPECT_EQ(git::sha256_hex(got->first), want.out.substr(0, 64));
    EXPECT_EQ(got->second, size);
  }
  auto missing = sha256_and_size(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, PackBuildError::Kind::kIo);
}

TEST(ExtractPackIdTest, ReadsTheIdOfAPackFileName) {
  const std::string hex = "0123456789abcdef0123456789abcdef01234567";
  const struct {
    std::string path;
    std::string want;  // the id's hex, or the error's message
  } cases[] = {
      {"/d/pack-" + hex + ".pack", hex},
      {"pack-" + hex + ".idx", hex},
      {"/d/pack-0123456789ABCDEF0123456789ABCDEF01234567.pack", hex},
      {"/d/pack-" + hex.substr(0, 39) + ".pack",
       "invalid object id in pack filename: expected 40 hexadecimal digits, got 39 characters"},
      {"/d/pack-" + hex.substr(0, 39) + "g.pack",
       "invalid object id in pack filename: invalid hexadecimal character g at position 39"},
      {"/d/" + hex + ".pack", "pack I/O error: Pack filename missing 'pack-' prefix"},
      {"/d/pack.pack", "pack I/O error: Pack filename missing 'pack-' prefix"},
      {"/d/pack-\xff.pack", "pack I/O error: Invalid pack filename"},
      {"/d/..", "pack I/O error: Invalid pack filename"},
      {"/", "pack I/O error: Invalid pack filename"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = extract_pack_id_from_path(c.path);
    EXPECT_EQ(got ? got->hex() : got.error().message(), c.want);
  }
}

git::ObjectId oid(const std::string& hex) { return *git::ObjectId::from_hex(hex.substr(0, 40)); }

// The raw bytes of every entry of a pack, by object id, as git's own index places them.
std::map<std::string, std::string> raw_entries(const std::string& pack_path) {
  const std::string idx = pack_path.substr(0, pack_path.size() - 5) + ".idx";
  const std::string pack = testing::read_file(pack_path);
  std::istringstream lines(testing::git(".", {"show-index"}, testing::read_file(idx)).out);
  std::vector<std::pair<uint64_t, std::string>> by_offset;
  for (std::string id, crc; lines >> by_offset.emplace_back().first >> id >> crc;) {
    by_offset.back().second = id;
  }
  by_offset.pop_back();
  std::sort(by_offset.begin(), by_offset.end());
  std::map<std::string, std::string> entries;
  for (size_t i = 0; i < by_offset.size(); ++i) {
    const uint64_t end = i + 1 < by_offset.size() ? by_offset[i + 1].first : pack.size() - 20;
    entries[by_offset[i].second] = pack.substr(by_offset[i].first, end - by_offset[i].first);
  }
  return entries;
}

std::set<std::string> names_in(const std::string& dir) {
  const testing::RunResult r = testing::run({"ls", "-A", dir});
  std::set<std::string> names;
  std::istringstream lines(r.out);
  for (std::string name; std::getline(lines, name);) names.insert(name);
  return names;
}

// A shadow repository holding a snapshot commit in memory, and a user repository whose packs
// (the outside source) hold the blobs the snapshot's tree names.
class UploadPackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::git(dir_.path(), {"init", "-q", "--bare", "shadow.git"});
    testing::git(dir_.path(), {"init", "-q", "user"});
    std::string noise(100'000, '\0');  // incompressible, so damage lands inside its entry
    uint32_t x = 12345;
    for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    blobs_ = testing::git_write_blobs(user(), {"hello\n", noise});
    outside_pack_ =
        testing::git_pack_objects(user(), user() + "/.git/objects/pack", blobs_, {"--window=0"});
    testing::run({"sh", "-c", "rm -rf " + user() + "/.git/objects/??"});  // packed only
  }

  std::string user() const { return dir_ / "user"; }
  std::string staging() const { return dir_ / "shadow.git/staging"; }

  // The shadow repository, reading the outside object directories `sources` in order.
  ShadowRepo shadow(const std::vector<std::string>& sources) const {
    ExternalBlobReader outside;
    for (const std::string& source : sources) outside.add_source(source, 5);
    return ShadowRepo(dir_ / "shadow.git", "/work", std::nullopt, std::move(outside));
  }

  // A tree of the blobs and a commit of it, written to the repository's overlay.
  git::ObjectId write_snapshot(ShadowRepo& repo) {
    tree_ = *repo.write_deduped(git::ObjectKind::kTree,
                                git::encode_tree({{git::kModeBlob, "a.txt", oid(blobs_[0])},
                                                  {git::kModeBlob, "big.txt", oid(blobs_[1])}}));
    const git::Signature who{.name = "t", .email = "t@example.com", .seconds = 1'700'000'000};
    return *repo.write_deduped(
        git::ObjectKind::kCommit,
        git::encode_commit(
            {.tree = tree_, .author = who, .committer = who, .message = "quokka-snapshot\n"}));
  }

  testing::TempDir dir_;
  std::vector<std::string> blobs_;
  std::string outside_pack_;
  git::ObjectId tree_;
};

// The pack git accepts; its digest, size and name are right, and blobs lying whole outside are
// copied as their bytes.
TEST_F(UploadPackTest, BuildsOnePackGitAccepts) {
  ShadowRepo repo = shadow({user() + "/.git/objects"});
  const git::ObjectId commit = write_snapshot(repo);
  const std::unordered_set<git::ObjectId> ids = {commit, tree_, oid(blobs_[0]), oid(blobs_[1])};
  auto built = write_upload_pack(repo, staging(), ids);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  ASSERT_TRUE(built->has_value());
  const UploadPack& pack = **built;

  const std::string bytes = testing::read_file(pack.path);
  EXPECT_EQ(pack.size, bytes.size());
  EXPECT_EQ(git::sha256_hex(pack.sha256), testing::run({"sha256sum", pack.path}).out.substr(0, 64));
  EXPECT_EQ(pack.path, staging() + "/pack-" + pack.pack_id.hex() + ".pack");
  EXPECT_EQ(bytes.substr(bytes.size() - 20), std::string(pack.pack_id.raw()));

  // git indexes it strictly beside the user's objects, and writes the same index we did.
  testing::git(dir_.path(), {"init", "-q", "--bare", "scratch.git"});
  testing::write_file(dir_ / "scratch.git/objects/info/alternates", user() + "/.git/objects\n");
  testing::git(dir_ / "scratch.git", {"index-pack", "--strict", "-o", dir_ / "git.idx", pack.path});
  EXPECT_EQ(testing::read_file(dir_ / "git.idx"),
            testing::read_file(pack.path.substr(0, pack.path.size() - 5) + ".idx"));
  std::vector<std::string> want;
  for (const git::ObjectId& id : ids) want.push_back(id.hex());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(testing::git_pack_ids(pack.path), want);

  const auto ours = raw_entries(pack.path);
  const auto theirs = raw_entries(outside_pack_);
  for (const std::string& blob : blobs_) EXPECT_EQ(ours.at(blob), theirs.at(blob)) << blob;
  EXPECT_EQ(names_in(staging()).size(), 2u);  // the pack and its index, nothing else
}

// An object the shadow repository holds only as a loose file, written after its packs were
// loaded, is looked up on disk once nothing else has it, and goes into the pack.
TEST_F(UploadPackTest, FindsLooseObjectsOfTheShadowRepository) {
  ShadowRepo repo = shadow({user() + "/.git/objects"});
  const git::ObjectId commit = write_snapshot(repo);
  const std::string loose =
      testing::git(dir_ / "shadow.git", {"hash-object", "-w", "--stdin"}, "only loose\n")
          .out.substr(0, 40);
  auto built = write_upload_pack(repo, staging(), {commit, tree_, oid(blobs_[0]), oid(loose)});
  ASSERT_TRUE(built.has_value()) << built.error().message();
  ASSERT_TRUE(built->has_value());
  std::vector<std::string> want = {commit.hex(), tree_.hex(), blobs_[0], loose};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(testing::git_pack_ids((*built)->path), want);
  testing::git(dir_.path(), {"init", "-q", "--bare", "scratch.git"});
  testing::write_file(dir_ / "scratch.git/objects/info/alternates", user() + "/.git/objects\n");
  testing::git(dir_ / "scratch.git",
               {"index-pack", "--strict", "-o", dir_ / "git.idx", (*built)->path});
}

// Every object of the set is in the pack, or the build fails and leaves nothing behind.
TEST_F(UploadPackTest, NeverLeavesAnObjectOutSilently) {
  // The big blob again, damaged in a pack of its own that a first source offers before the
  // healthy pack; and a blob that lies outside only as a delta.
  const std::string damaged_dir = dir_ / "damaged/objects";
  const std::string damaged =
      testing::git_pack_objects(user(), damaged_dir + "/pack", {blobs_[1]}, {"--window=0"});
  std::string bytes = testing::read_file(damaged);
  ASSERT_GT(bytes.size(), 50'000u);
  bytes[50'000] = static_cast<char>(bytes[50'000] ^ 0x55);
  testing::make_writable(damaged);
  testing::write_file(damaged, bytes);
  std::string base_text;
  for (int i = 0; i < 3000; ++i) base_text += "line " + std::to_string(i) + "\n";
  const auto similar = testing::git_write_blobs(user(), {base_text, base_text + "end\n"});
  const std::string deltas_dir = dir_ / "deltas/objects";
  testing::git_pack_objects(user(), deltas_dir + "/pack", similar);
  // Both blobs whole and intact, but under an index whose CRC-32 for the big one is wrong: a
  // raw copy of it would fail the writer's check and poison the writer for the other blob, so
  // it must be re-compressed instead.
  const std::string bad_crc_dir = dir_ / "bad-crc/objects";
  const std::string bad_crc =
      testing::git_pack_objects(user(), bad_crc_dir + "/pack", blobs_, {"--window=0"});
  const std::string bad_crc_idx = bad_crc.substr(0, bad_crc.size() - 5) + ".idx";
  std::string idx = testing::read_file(bad_crc_idx);
  const size_t big_crc = 8 + 256 * 4 + 2 * 20 + (blobs_[1] > blobs_[0] ? 4 : 0);
  idx[big_crc] = static_cast<char>(idx[big_crc] ^ 0x01);
  testing::make_writable(bad_crc_idx);
  // The index still ends with the checksum of its contents: the pack's two files agree.
  idx.replace(idx.size() - 20, 20, git::sha1(idx.substr(0, idx.size() - 20)).value().raw());
  testing::write_file(bad_crc_idx, idx);

  const std::string missing = "1234567890123456789012345678901234567890";
  const struct {
    const char* name;
    std::vector<std::string> sources;  // outside object directories, in order
    std::vector<std::string> ids;
    std::string want_error;  // empty: the build succeeds
  } cases[] = {
      {"a damaged entry falls back to the next source",
       {damaged_dir, user() + "/.git/objects"},
       {blobs_[1]},
       ""},
      {"a blob stored as a delta is re-compressed", {deltas_dir}, {similar[0], similar[1]}, ""},
      {"an entry whose index CRC-32 is wrong is re-compressed",
       {bad_crc_dir},
       {blobs_[1], blobs_[0]},
       ""},
      {"an object found nowhere",
       {user() + "/.git/objects"},
       {blobs_[0], missing},
       "object lookup failed: object " + missing + " not found"},
      {"a damaged entry without a healthy copy: the object is missing",
       {damaged_dir},
       {blobs_[1]},
       "object lookup failed: object " + blobs_[1] + " not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir_ / ("staging-" + std::to_string(&c - cases));
    ShadowRepo repo = shadow(c.sources);
    std::unordered_set<git::ObjectId> ids;
    for (const std::string& id : c.ids) ids.insert(oid(id));
    auto built = write_upload_pack(repo, target, ids);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error().kind, PackBuildError::Kind::kObjectLookup);
      EXPECT_EQ(built.error().message(), c.want_error);
      EXPECT_TRUE(names_in(target).empty());
      continue;
    }
    ASSERT_TRUE(built.has_value()) << built.error().message();
    ASSERT_TRUE(built->has_value());
    testing::git(dir_.path(),
                 {"index-pack", "--strict", "-o", target + "/check.idx", (*built)->path});
    std::vector<std::string> want = c.ids;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(testing::git_pack_ids((*built)->path), want);
  }

  // Nothing to write: no pack and no directory.
  ShadowRepo repo = shadow({user() + "/.git/objects"});
  auto none = write_upload_pack(repo, dir_ / "never", {});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_NE(::access((dir_ / "never").c_str(), F_OK), 0);

  // A target directory that cannot be made (a file stands in its path) fails before any object.
  testing::write_file(dir_ / "a-file", "");
  auto blocked = write_upload_pack(repo, dir_ / "a-file/staging", {oid(blobs_[0])});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind, PackBuildError::Kind::kIo);
}

// A build that meets an object it cannot have still reads the others: each damaged pack among
// theirs is found and let go then, before the history is judged, not by some read after it.
TEST_F(UploadPackTest, AFailedBuildFindsEveryDamagedPackOfItsObjects) {
  const std::string dir = dir_ / "two-damaged/objects";
  for (const std::string& blob : blobs_) {
    const std::string pack =
        testing::git_pack_objects(user(), dir + "/pack", {blob}, {"--window=0"});
    std::string bytes = testing::read_file(pack);
    // A bit flipped inside the entry's deflate stream; the header and the trailer stay.
    const size_t at = 12 + (bytes.size() - 32) / 2;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
    testing::make_writable(pack);
    testing::write_file(pack, bytes);
  }
  ShadowRepo repo = shadow({dir});
  repo.borrow_external()->source_packs(0).refresh();
  ASSERT_EQ(repo.borrow_external()->source_packs(0).slot_count(), 2u);
  auto built = write_upload_pack(repo, staging(), {oid(blobs_[0]), oid(blobs_[1])});
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind, PackBuildError::Kind::kObjectLookup);
  EXPECT_EQ(repo.borrow_external()->source_packs(0).slot_count(), 0u);
  EXPECT_TRUE(names_in(staging()).empty());
}

// A zlib stream that stores `bytes` uncompressed, as git writes one at pack.compression=0: two
// streams of equally long contents are equally long.
std::string stored_zlib(const std::string& bytes) {
  std::string z = "\x78\x01\x01";
  const uint16_t len = static_cast<uint16_t>(bytes.size());
  for (uint16_t v : {len, static_cast<uint16_t>(~len)}) {
    z += static_cast<char>(v & 0xff);
    z += static_cast<char>(v >> 8);
  }
  z += bytes;
  uint32_t a = 1, b = 0;
  for (unsigned char c : bytes) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  const uint32_t adler = (b << 16) | a;
  for (int shift = 24; shift >= 0; shift -= 8) z += static_cast<char>((adler >> shift) & 0xff);
  return z;
}

// Entries whose zlib stream inflates whole, to bytes of the size the header says, yet are not the
// object the index lists: other bytes of the same length, or a header naming another type. No
// read of the pack can tell; the build hashes what it takes (the shadow repository hashes what it
// reads). Such a pack is let go as damaged, and another copy is looked for, as git does: with none
// the object fails the build as one that cannot be had, and counts as absent for the judgement of
// the history that follows; the upload never sends it. In the shadow repository (the program's
// own) the pack's files go too.
// Another program on the same codebase writes its blobs into the outside store and snapshots;
// this one, whose listing of that store is younger than its cool-down, then uploads: the pack
// added since is looked at before any object is called missing, and the upload is whole. An
// object that is nowhere still fails the build, after that one look.
TEST_F(UploadPackTest, APackAddedSinceTheLastListingIsLookedAtBeforeAMiss) {
  const std::string pack_dir = user() + "/.git/objects/pack";
  const std::string aside = dir_ / "aside";
  testing::make_dirs(aside);
  for (const std::string ext : {".pack", ".idx"}) {
    const std::string stem = outside_pack_.substr(0, outside_pack_.size() - 5);
    std::filesystem::rename(stem + ext, aside + "/p" + ext);
  }
  // A clock that never moves: the outside store's cool-down never ends by itself.
  const auto frozen = ExternalBlobReader::Clock::now();
  ExternalBlobReader outside([frozen] { return frozen; });
  outside.add_source(user() + "/.git/objects", 30);
  ShadowRepo repo(dir_ / "shadow.git", "/work", std::nullopt, std::move(outside));
  const git::ObjectId commit = write_snapshot(repo);
  // A miss now starts the cool-down, as the program's own lookups do while it runs.
  EXPECT_FALSE(repo.exists(oid(blobs_[0])));
  for (const std::string ext : {".pack", ".idx"}) {
    const std::string stem = outside_pack_.substr(0, outside_pack_.size() - 5);
    std::filesystem::rename(aside + "/p" + ext, stem + ext);
  }
  auto built = write_upload_pack(repo, staging(), {commit, tree_, oid(blobs_[0]), oid(blobs_[1])});
  ASSERT_TRUE(built.has_value()) << built.error().message();
  ASSERT_TRUE(built->has_value());
  std::vector<std::string> want = {commit.hex(), tree_.hex(), blobs_[0], blobs_[1]};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(testing::git_pack_ids((*built)->path), want);

  auto missing = write_upload_pack(repo, staging(), {commit, oid(std::string(40, '7'))});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, PackBuildError::Kind::kObjectLookup);
  EXPECT_NE(missing.error().message().find("not found"), std::string::npos)
      << missing.error().message();
}

TEST_F(UploadPackTest, AnEntryThatIsAnotherObjectDamagesItsPack) {
  enum class Damage { kOtherBytes, kOtherType };
  const struct {
    std::string_view what;
    bool in_shadow;  // else in a source outside
    Damage damage;
    bool whole_copy = false;  // a whole loose copy beside the damaged pack
  } cases[] = {
      {"a blob outside, other bytes", false, Damage::kOtherBytes},
      {"a blob outside, a commit's type", false, Damage::kOtherType},
      {"a blob outside, other bytes, a whole loose copy too", false, Damage::kOtherBytes, true},
      {"a tree of the shadow repository, other bytes", true, Damage::kOtherBytes},
      {"a tree of the shadow repository, a blob's type", true, Damage::kOtherType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir tmp;
    testing::git(tmp.path(), {"init", "-q", "--bare", "shadow.git"});
    testing::git(tmp.path(), {"init", "-q", "--bare", "store.git"});
    const std::string repo = tmp / (c.in_shadow ? "shadow.git" : "store.git");
    testing::git(repo, {"config", "pack.compression", "0"});
    std::string content = "hello\n";
    std::string id = testing::git_write_blobs(repo, {content})[0];
    if (c.in_shadow) {
      content = std::string("100644 a.txt") + '\0' + std::string(oid(id).raw());
      id = testing::git(repo, {"mktree"}, "100644 blob " + id + "\ta.txt\n").out.substr(0, 40);
    }
    const std::string pack =
        testing::git_pack_objects(repo, repo + "/objects/pack", {id}, {"--window=0"});
    testing::run({"sh", "-c", "rm -rf " + repo + "/objects/??"});
    std::string bytes = testing::read_file(pack);
    const size_t header = content.size() < 16 ? 1 : 2;  // the entry's type-and-size bytes
    ASSERT_EQ(bytes.substr(12 + header, bytes.size() - 32 - header), stored_zlib(content));
    if (c.damage == Damage::kOtherBytes) {
      std::string other = content;
      other[0] = static_cast<char>(other[0] ^ 0x02);  // "jello", "300644": the same length
      bytes.replace(12 + header, bytes.size() - 32 - header, stored_zlib(other));
    } else {
      const int type = c.in_shadow ? 3 : 1;  // a tree read as a blob, a blob read as a commit
      bytes[12] = static_cast<char>((bytes[12] & 0x8f) | (type << 4));
    }
    testing::make_writable(pack);
    testing::write_file(pack, bytes);
    if (c.whole_copy) {
      // git writes no loose copy of what a pack holds: one made elsewhere is put in place.
      testing::git(tmp.path(), {"init", "-q", "--bare", "scratch.git"});
      ASSERT_EQ(testing::git_write_blobs(tmp / "scratch.git", {content})[0], id);
      const std::string loose = "/objects/" + id.substr(0, 2) + "/" + id.substr(2);
      testing::make_dirs(repo + "/objects/" + id.substr(0, 2));
      testing::write_file(repo + loose, testing::read_file(tmp / "scratch.git" + loose));
    }

    ExternalBlobReader outside;
    if (!c.in_shadow) outside.add_source(tmp / "store.git/objects", 5);
    ShadowRepo shadow(tmp / "shadow.git", "/work", std::nullopt, std::move(outside));
    auto built = write_upload_pack(shadow, tmp / "staging", {oid(id)});
    if (c.whole_copy) {
      ASSERT_TRUE(built.has_value()) << built.error().message();
      ASSERT_TRUE(built->has_value());
      EXPECT_EQ(testing::git_pack_ids((*built)->path), std::vector<std::string>{id});
      testing::git(tmp.path(), {"index-pack", "--strict", "-o", tmp / "check.idx", (*built)->path});
      EXPECT_EQ(shadow.borrow_external()->source_packs(0).slot_count(), 0u);
      continue;
    }
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().kind, PackBuildError::Kind::kObjectLookup);
    EXPECT_NE(built.error().message().find("not found"), std::string::npos)
        << built.error().message();
    EXPECT_TRUE(names_in(tmp / "staging").empty());
    if (c.in_shadow) {
      EXPECT_TRUE(shadow.objects().packs_let_go());
      EXPECT_FALSE(std::filesystem::exists(pack));
    } else {
      EXPECT_TRUE(shadow.borrow_external()->objects_lost());
      EXPECT_EQ(shadow.borrow_external()->source_packs(0).slot_count(), 0u);
    }
    // Absent now, for every later read.
    auto again = write_upload_pack(shadow, tmp / "staging", {oid(id)});
    ASSERT_FALSE(again.has_value());
    EXPECT_NE(again.error().message().find("not found"), std::string::npos)
        << again.error().message();
  }
}

// A pack that cannot be finished (a directory stands where its index must go) is a writer error,
// and the build leaves nothing of its own in the target directory.
TEST_F(UploadPackTest, AWriterFailureLeavesNothingBehind) {
  ShadowRepo repo = shadow({user() + "/.git/objects"});
  const std::unordered_set<git::ObjectId> ids = {oid(blobs_[0]), oid(blobs_[1])};
  auto first = write_upload_pack(repo, dir_ / "first", ids);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(first->has_value());
  // The same objects make the same pack, under the same name.
  const std::string index_name = "pack-" + (*first)->pack_id.hex() + ".idx";
  const std::string target = dir_ / "blocked";
  testing::write_file(target + "/" + index_name + "/in-the-way", "");

  auto built = write_upload_pack(repo, target, ids);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind, PackBuildError::Kind::kWriter);
  EXPECT_EQ(names_in(target), std::set<std::string>{index_name});
}

// A submodule's commit named by a snapshot's tree is no object of ours: found in the
// submodule's object directory, it is left out of the pack, which git still accepts whole.
TEST_F(UploadPackTest, LeavesOutASubmodulesCommit) {
  const std::string module = dir_ / "module";
  testing::git(dir_.path(), {"init", "-q", "module"});
  const std::string empty_tree = testing::git(module, {"mktree"}, "").out.substr(0, 40);
  const git::ObjectId module_commit =
      oid(testing::git(module, {"commit-tree", empty_tree, "-m", "sub"}).out);
  ShadowRepo repo = shadow({user() + "/.git/objects", module + "/.git/objects"});
  const git::ObjectId tree = *repo.write_deduped(
      git::ObjectKind::kTree, git::encode_tree({{git::kModeBlob, "a.txt", oid(blobs_[0])},
                                                {git::kModeGitlink, "module", module_commit}}));

  auto built = write_upload_pack(repo, staging(), {tree, oid(blobs_[0]), module_commit});
  ASSERT_TRUE(built.has_value()) << built.error().message();
  ASSERT_TRUE(built->has_value());
  testing::git(dir_.path(), {"index-pack", "--strict", "-o", dir_ / "check.idx", (*built)->path});
  // One entry fewer than announced: the digest and size come from reading the finished file.
  EXPECT_EQ(git::sha256_hex((*built)->sha256),
            testing::run({"sha256sum", (*built)->path}).out.substr(0, 64));
  EXPECT_EQ((*built)->size, testing::read_file((*built)->path).size());
  std::vector<std::string> want = {tree.hex(), blobs_[0]};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(testing::git_pack_ids((*built)->path), want);

  // Nothing of ours at all: no pack, and nothing left in the target directory.
  const std::string target = dir_ / "staging-commit-only";
  auto none = write_upload_pack(repo, target, {module_commit});
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(names_in(target).empty());
}

}  // namespace
}  // namespace vorlan::storage
