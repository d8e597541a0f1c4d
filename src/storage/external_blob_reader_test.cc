#include "src/storage/external_blob_reader.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace vorlan::storage {
namespace {

using namespace std::chrono_literals;
using git::ObjectId;

ObjectId id_of(std::string_view hex) {
  auto id = ObjectId::from_hex(hex.substr(0, 40));
  EXPECT_TRUE(id.has_value()) << hex;
  return id.value_or(ObjectId());
}

// Writes `body` as a blob into a pack of its own in `objects_dir`/pack, by way of a scratch
// repository, so that the object is packed and nowhere loose.
ObjectId add_pack(const std::string& objects_dir, const std::string& body) {
  testing::TempDir scratch;
  testing::git(scratch.path(), {"init", "-q", "--bare", "s.git"});
  std::string oid = testing::git(scratch / "s.git", {"hash-object", "-w", "--stdin"}, body).out;
  std::filesystem::create_directories(objects_dir + "/pack");
  testing::git(scratch / "s.git", {"pack-objects", "-q", objects_dir + "/pack/pack"}, oid);
  return id_of(oid);
}

// Every object of a real repository, packed (deltas included) or loose, reads back as
// `git cat-file` shows it.
TEST(ExternalBlobReaderTest, ReadsWhatGitCatFileShows) {
  testing::TempDir dir;
  const std::string work = dir / "work";
  testing::git(dir.path(), {"init", "-q", "work"});
  std::string text;
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of a file that changes\n";
  testing::write_file(work + "/a.txt", text);
  testing::write_file(work + "/b/c.txt", "c\n");
  testing::git(work, {"add", "-A"});
  testing::git(work, {"commit", "-q", "-m", "one"});
  testing::write_file(work + "/a.txt", text + "one more line\n");
  testing::git(work, {"commit", "-q", "-a", "-m", "two"});
  testing::git(work, {"repack", "-q", "-a", "-d", "-f", "--depth=10"});
  testing::write_file(work + "/loose.txt", "only loose\n");
  testing::git(work, {"add", "-A"});
  testing::git(work, {"commit", "-q", "-m", "three"});
  auto counts = testing::git(work, {"count-objects", "-v"}).out;
  ASSERT_EQ(counts.find("count: 0\n"), std::string::npos) << counts;
  ASSERT_EQ(counts.find("in-pack: 0\n"), std::string::npos) << counts;

  ExternalBlobReader reader;
  reader.add_source(work + "/.git/objects", 5);
  reader.add_source(dir / "no-such-store/objects", 30);
  PackDataCache cache;
  std::string out;

  // "<oid> <type> <size>\n<bytes>\n" for every object.
  std::string batch = testing::git(work, {"cat-file", "--batch-all-objects", "--batch"}).out;
  size_t pos = 0, seen = 0;
  while (pos < batch.size()) {
    size_t eol = batch.find('\n', pos);
    std::string line = batch.substr(pos, eol - pos);
    size_t s1 = line.find(' '), s2 = line.rfind(' ');
    ObjectId oid = id_of(line);
    std::string kind = line.substr(s1 + 1, s2 - s1 - 1);
    size_t size = std::stoul(line.substr(s2 + 1));
    std::string body = batch.substr(eol + 1, size);
    pos = eol + 1 + size + 1;
    SCOPED_TRACE(line);
    EXPECT_TRUE(reader.contains(oid));
    auto got = reader.read_object(oid, out, cache);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(git::kind_name(**got), kind);
    EXPECT_TRUE(out == body);
    ++seen;
  }
  EXPECT_GE(seen, 9u);
  ObjectId absent = id_of("1234567890123456789012345678901234567890");
  EXPECT_FALSE(reader.contains(absent));
  auto missing = reader.read_object(absent, out, cache);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

// A miss refreshes a source's packs at most once per cool-down; the first miss after adding may
// refresh at once, and expiring the cool-down (the directory named with a trailing slash) lets
// the next miss refresh again.
TEST(ExternalBlobReaderTest, RescansOnlyAfterTheCooldown) {
  testing::TempDir dir;
  const std::string store = dir / "objects";
  ExternalBlobReader::Clock::time_point t{std::chrono::hours(1)};
  ExternalBlobReader reader([&t] { return t; });
  reader.add_source(store, 5);
  const auto added = t;

  ObjectId a = add_pack(store, "a\n");
  EXPECT_TRUE(reader.contains(a));  // the first miss refreshes: its next rescan was "now"
  ObjectId b = add_pack(store, "b\n");
  PackDataCache cache;
  std::string out;
  const struct {
    std::chrono::milliseconds at;
    bool found;
  } steps[] = {{1000ms, false}, {4999ms, false}, {5000ms, true}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at.count());
    t = added + step.at;
    auto got = reader.read_object(b, out, cache);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->has_value(), step.found);
  }
  EXPECT_EQ(out, "b\n");

  ObjectId c = add_pack(store, "c\n");
  t += 1s;
  EXPECT_FALSE(reader.contains(c));
  reader.expire_rescan_cooldown(store + "/");
  EXPECT_TRUE(reader.contains(c));
}

// Packs deleted under the reader are let go at the next refresh_changed(), whatever the
// cool-down. A repack's merge (its pack holds every object of the packs it replaces) loses
// nothing; a deletion loses what no pack left holds, and says so once.
TEST(ExternalBlobReaderTest, DeletedPacksAreLetGoAndTheirLossTold) {
  for (const bool merged : {true, false}) {
    SCOPED_TRACE(merged ? "merged" : "deleted");
    testing::TempDir dir;
    const std::string store = dir / "objects";
    const ExternalBlobReader::Clock::time_point t{std::chrono::hours(1)};
    ExternalBlobReader reader([&t] { return t; });
    const ObjectId a = add_pack(store, "a\n");
    const ObjectId b = add_pack(store, "b\n");
    reader.add_source(store, 30);
    ASSERT_TRUE(reader.contains(a));
    reader.refresh_changed();
    EXPECT_FALSE(reader.objects_lost()) << "nothing changed";

    const std::vector<std::filesystem::path> old_packs(
        std::filesystem::directory_iterator(store + "/pack"), {});
    if (merged) {
      testing::TempDir scratch;
      testing::git(scratch.path(), {"init", "-q", "--bare", "s.git"});
      for (const char* body : {"a\n", "b\n"}) {
        testing::git(scratch / "s.git", {"hash-object", "-w", "--stdin"}, body);
      }
      testing::git(scratch / "s.git", {"pack-objects", "-q", store + "/pack/pack"},
                   a.hex() + "\n" + b.hex() + "\n");
    }
    for (const auto& old : old_packs) std::filesystem::remove(old);

    reader.refresh_changed();
    EXPECT_EQ(reader.contains(a), merged);
    EXPECT_EQ(reader.contains(b), merged);
    EXPECT_EQ(reader.take_objects_lost(), !merged);
    EXPECT_FALSE(reader.take_objects_lost()) << "told once";
  }
}

// A source whose pack cannot be read does not hide an object that a later source holds loose;
// the failure shows only for an object found nowhere else.
TEST(ExternalBlobReaderTest, PackFailureDoesNotHideALaterSource) {
  testing::TempDir dir;
  const std::string broken = dir / "broken/objects";
  ObjectId x = add_pack(broken, "in both\n");
  for (const auto& e : std::filesystem::directory_iterator(broken + "/pack")) {
    if (e.path().extension() == ".pack") {
      testing::make_writable(e.path());
      std::filesystem::resize_file(e.path(), 30);
    }
  }
  testing::git(dir.path(), {"init", "-q", "--bare", "repo.git"});
  EXPECT_EQ(testing::git(dir / "repo.git", {"hash-object", "-w", "--stdin"}, "in both\n").out,
            x.hex() + "\n");

  ExternalBlobReader reader;
  reader.add_source(broken, 5);
  reader.add_source(dir / "repo.git/objects", 5);
  PackDataCache cache;
  std::string out;
  auto got = reader.read_object(x, out, cache);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(out, "in both\n");

  // Only in a pack cut short: the pack is damaged and holds nothing, so the object is absent
  // and reported lost (the first cut pack was too: copies in other sources are not looked for).
  EXPECT_TRUE(reader.take_objects_lost());
  ObjectId only = add_pack(broken, "only here\n");
  for (const auto& e : std::filesystem::directory_iterator(broken + "/pack")) {
    if (e.path().extension() == ".pack") {
      testing::make_writable(e.path());
      std::filesystem::resize_file(e.path(), 30);
    }
  }
  reader.expire_rescan_cooldown(broken);
  EXPECT_FALSE(reader.contains(only));
  auto absent = reader.read_object(only, out, cache);
  ASSERT_TRUE(absent.has_value()) << absent.error().message();
  EXPECT_EQ(*absent, std::nullopt);
  EXPECT_TRUE(reader.take_objects_lost());
}

// The batch answers as contains() does for each id, loose, packed or absent, whether the loose
// objects are looked up one by one (few ids) or listed (many).
TEST(ExternalBlobReaderTest, BatchAnswersAsOneCallEach) {
  testing::TempDir dir;
  testing::git(dir.path(), {"init", "-q", "--bare", "repo.git"});
  const std::string objects = dir / "repo.git/objects";
  std::vector<ObjectId> ids;
  for (const char* body : {"loose one\n", "loose two\n"}) {
    ids.push_back(
        id_of(testing::git(dir / "repo.git", {"hash-object", "-w", "--stdin"}, body).out));
  }
  ids.push_back(add_pack(objects, "packed\n"));
  ids.push_back(add_pack(dir / "store/objects", "in the second source\n"));
  ids.push_back(id_of("1234567890123456789012345678901234567890"));

  ExternalBlobReader reader;
  reader.add_source(objects, 5);
  reader.add_source(dir / "store/objects", 30);
  std::vector<bool> expected;
  for (const ObjectId& id : ids) expected.push_back(reader.contains(id));
  EXPECT_EQ(expected, (std::vector<bool>{true, true, true, true, false}));
  EXPECT_EQ(reader.contains_each(ids), expected);

  // Enough absent ids that each source's loose objects are listed.
  std::vector<ObjectId> many = ids;
  for (size_t i = 0; i < ExternalBlobReader::kLooseListingThreshold; ++i) {
    uint8_t raw[ObjectId::kSize] = {};
    std::memcpy(raw, &i, sizeof i);
    many.push_back(ObjectId::from_bytes(raw));
    expected.push_back(false);
  }
  EXPECT_EQ(reader.contains_each(many), expected);
  EXPECT_TRUE(reader.contains_each({}).empty());
}

}  // namespace
}  // namespace vorlan::storage
