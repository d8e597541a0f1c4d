#include "src/storage/pack_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "src/git/crc32.h"
#include "src/git/pack_entry.h"
#include "src/git/sha1.h"
#include "src/git/zlib_codec.h"
#include "src/storage/pack_index_writer.h"
#include "src/storage/pack_writer.h"
#include "tests/support/testing.h"

namespace vorlan::storage {
namespace {

using git::ObjectId;
using git::ObjectKind;

std::string zlib(std::string_view body) {
  git::Deflater d;
  std::string out;
  EXPECT_TRUE(d.compress(body, out).has_value());
  return out;
}

std::string whole_entry(ObjectKind kind, std::string_view body, uint64_t declared) {
  uint8_t h[git::kMaxEntryHeaderSize];
  size_t n = git::encode_entry_header(kind, declared, h);
  return std::string(reinterpret_cast<char*>(h), n) + zlib(body);
}

std::string varint(uint64_t v) {
  std::string s;
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    s.push_back(static_cast<char>(b | (v ? 0x80 : 0)));
  } while (v);
  return s;
}

// A delta that inserts `result` whole (at most 127 bytes), ignoring its base.
std::string insert_delta(uint64_t base_size, std::string_view result) {
  return varint(base_size) + varint(result.size()) + static_cast<char>(result.size()) +
         std::string(result);
}

std::string ref_delta_entry(const ObjectId& base, std::string_view delta) {
  uint8_t h[git::kMaxEntryHeaderSize];
  size_t n = git::encode_entry_header(ObjectKind::kBlob, delta.size(), h);
  h[0] = static_cast<uint8_t>((h[0] & 0x8f) | (7 << 4));
  return std::string(reinterpret_cast<char*>(h), n) + std::string(base.raw()) + zlib(delta);
}

struct RawEntry {
  ObjectId oid;
  std::string bytes;
};

// Writes a pack of exactly these entry bytes, with its index; returns the ".pack" path.
std::string craft_pack(const std::string& dir, const std::vector<RawEntry>& entries) {
  std::string pack("PACK\0\0\0\2", 8);
  uint32_t n = static_cast<uint32_t>(entries.size());
  for (int s = 24; s >= 0; s -= 8) pack.push_back(static_cast<char>(n >> s));
  std::vector<IndexEntryMeta> metas;
  for (const auto& e : entries) {
    metas.push_back({.offset = pack.size(), .oid = e.oid, .crc32 = git::crc32(e.bytes)});
    pack += e.bytes;
  }
  ObjectId sum = git::sha1(pack).value();
  pack += sum.raw();
  std::string stem = dir + "/pack-" + sum.hex();
  testing::write_file(stem + ".pack", pack);
  int fd = ::open((stem + ".idx").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  BufferedWriter w(fd);
  EXPECT_TRUE(write_v2_index(w, metas, sum.bytes()).has_value());
  EXPECT_TRUE(w.flush().has_value());
  ::close(fd);
  return stem + ".pack";
}

ObjectId blob_id(std::string_view body) {
  return git::hash_object(ObjectKind::kBlob, body).value();
}

// Every object of a git pack with deltas reads back exactly as `git cat-file` shows it.
TEST(PackReaderTest, MatchesGitCatFileForDeltaPacks) {
  testing::TempDir dir;
  std::string repo = dir / "repo";
  testing::git(dir.path(), {"init", "-q", repo});
  std::string text;
  for (int i = 0; i < 30; ++i) {
    for (int j = 0; j < 40; ++j)
      text += "commit " + std::to_string(i) + " line " + std::to_string(j) + "\n";
    testing::write_file(repo + "/file.txt", text);
    testing::write_file(repo + "/other.txt", text.substr(text.size() / 3) + std::to_string(i));
    testing::git(repo, {"add", "."});
    testing::git(repo, {"-c", "user.name=a", "-c", "user.email=a@b", "commit", "-q", "-m",
                        "c" + std::to_string(i)});
  }
  std::string all =
      testing::git(repo, {"cat-file", "--batch-all-objects", "--batch-check=%(objectname)"}).out;
  // What git shows for every object: kind and bytes.
  std::map<std::string, std::pair<std::string, std::string>> expected;
  std::string batch = testing::git(repo, {"cat-file", "--batch-all-objects", "--batch"}).out;
  for (size_t p = 0; p < batch.size();) {
    size_t eol = batch.find('\n', p);
    std::istringstream head(batch.substr(p, eol - p));
    std::string hex, type;
    size_t size;
    head >> hex >> type >> size;
    expected[hex] = {type, batch.substr(eol + 1, size)};
    p = eol + 1 + size + 1;
  }
  // The packs git itself makes: offset deltas from a repack, reference deltas from pack-objects
  // without --delta-base-offset.
  const struct {
    const char* name;
    git::EntryType delta_type;
  } cases[] = {
      {"offset deltas", git::EntryType::kOfsDelta},
      {"reference deltas", git::EntryType::kRefDelta},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pack_dir;
    if (c.delta_type == git::EntryType::kOfsDelta) {
      testing::git(repo, {"repack", "-adf", "--depth=50"});
      pack_dir = repo + "/.git/objects/pack";
    } else {
      pack_dir = dir / "ref-deltas";
      testing::make_dirs(pack_dir);
      testing::git(repo, {"pack-objects", "--depth=50", pack_dir + "/pack"}, all);
    }
    // Read as a fresh reader reads, and once the entries are laid out by offset, when each
    // entry is read whole in one read of its exact length.
    for (bool laid_out : {false, true}) {
      SCOPED_TRACE(laid_out ? "laid out" : "fresh");
      PackReader reader(pack_dir);
      reader.refresh();
      ASSERT_EQ(reader.slot_count(), 1u);
      if (laid_out) reader.slot(0).lay_out_entries();
      PackDataCache cache;
      std::istringstream ids(all);
      std::string hex;
      size_t deltas = 0, other_deltas = 0, count = 0;
      while (std::getline(ids, hex)) {
        auto id = ObjectId::from_hex(hex).value();
        std::string out;
        auto kind = reader.find_object(id, out, cache);
        ASSERT_TRUE(kind.has_value()) << kind.error().message();
        ASSERT_TRUE(kind->has_value()) << hex;
        auto pos = reader.slot(0).index().lookup(id).value();
        auto file = reader.open_slot_file(0).value();
        const git::EntryType type = reader.slot(0).read_entry_header(*file, pos).value().type;
        deltas += type == c.delta_type;
        other_deltas += git::is_delta(type) && type != c.delta_type;
        ASSERT_TRUE(expected.contains(hex));
        EXPECT_EQ(git::kind_name(**kind), expected[hex].first);
        EXPECT_EQ(out, expected[hex].second) << hex;
        if (laid_out) {
          // The extent read is the entry's raw length: up to the next entry, or the trailer.
          auto raw = reader.slot(0).raw_entry_reader(file, pos);
          ASSERT_TRUE(raw.has_value()) << raw.error().message();
          EXPECT_EQ(reader.slot(0).entry_extent(*file, raw->start()), raw->remaining());
        }
        ++count;
      }
      EXPECT_EQ(count, expected.size());
      EXPECT_GT(deltas, 30u);
      EXPECT_EQ(other_deltas, 0u);
    }
  }
}

TEST(PackReaderTest, RefreshFollowsTheDirectory) {
  testing::TempDir dir;
  std::string pack_dir = dir / "pack";
  PackReader reader(pack_dir);
  reader.refresh();  // missing directory
  EXPECT_EQ(reader.slot_count(), 0u);
  PackDataCache cache;
  std::string out;
  EXPECT_EQ(reader.find_object(blob_id("a"), out, cache).value(), std::nullopt);

  std::vector<std::string> packs;
  std::map<std::string, std::string> body_of;  // pack name -> its one object
  for (std::string body : {"a", "b", "c"}) {
    packs.push_back(
        craft_pack(pack_dir, {{blob_id(body), whole_entry(ObjectKind::kBlob, body, 1)}}));
    body_of["pack-" + packs.back().substr(packs.back().size() - 45, 40)] = body;
  }
  // An index without its pack, and a pack without its index, are not packs.
  testing::write_file(pack_dir + "/pack-orphan.idx",
                      testing::read_file(packs[0].substr(0, packs[0].size() - 5) + ".idx"));
  testing::write_file(pack_dir + "/pack-lonely.pack", testing::read_file(packs[0]));
  reader.refresh();
  ASSERT_EQ(reader.slot_count(), 3u);

  // A hit in the third slot moves it to the front; the former first takes its place.
  std::string first = reader.name(0), second = reader.name(1), third = reader.name(2);
  auto kind = reader.find_object(blob_id(body_of.at(third)), out, cache);
  ASSERT_TRUE(kind.has_value() && kind->has_value());
  EXPECT_EQ(reader.name(0), third);
  EXPECT_EQ(reader.name(2), first);
  EXPECT_EQ(reader.name(1), second);

  // A pack deleted under the reader: gone after a refresh, other packs kept.
  std::string gone = packs[1].substr(0, packs[1].size() - 5);
  ASSERT_EQ(::unlink((gone + ".pack").c_str()), 0);
  ASSERT_EQ(::unlink((gone + ".idx").c_str()), 0);
  reader.refresh();
  EXPECT_EQ(reader.slot_count(), 2u);
  EXPECT_EQ(reader.find_object(blob_id("b"), out, cache).value(), std::nullopt);
  EXPECT_EQ(reader.find_object(blob_id("c"), out, cache).value(), ObjectKind::kBlob);
  EXPECT_EQ(out, "c");
}

// A pack replaced by another (as a repack does) after the reader loaded it: the lookup
// refreshes once by itself and finds the object in the new pack.
TEST(PackReaderTest, LookupRefreshesWhenItsPackVanished) {
  testing::TempDir dir;
  std::string old_pack =
      craft_pack(dir.path(), {{blob_id("a"), whole_entry(ObjectKind::kBlob, "a", 1)}});
  PackReader reader(dir.path());
  reader.refresh();
  craft_pack(dir.path(), {{blob_id("a"), whole_entry(ObjectKind::kBlob, "a", 1)},
                          {blob_id("b"), whole_entry(ObjectKind::kBlob, "b", 1)}});
  ASSERT_EQ(::unlink(old_pack.c_str()), 0);
  PackDataCache cache;
  std::string out;
  auto r = reader.find_object(blob_id("a"), out, cache);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, ObjectKind::kBlob);
  EXPECT_EQ(out, "a");
  EXPECT_EQ(reader.slot_count(), 1u);
}

// A named pipe in the place of an index or a pack file is refused at once instead of waiting
// for a writer: as an index it is left out, as a pack its lookups fail; other packs still read.
TEST(PackReaderTest, NamedPipesAreNotPacks) {
  testing::TempDir dir;
  craft_pack(dir.path(), {{blob_id("a"), whole_entry(ObjectKind::kBlob, "a", 1)}});
  const std::string piped =
      craft_pack(dir.path(), {{blob_id("b"), whole_entry(ObjectKind::kBlob, "b", 1)}});
  ASSERT_EQ(::unlink(piped.c_str()), 0);
  ASSERT_EQ(::mkfifo(piped.c_str(), 0600), 0);
  testing::write_file(dir / "pack-pipe.pack", "");
  ASSERT_EQ(::mkfifo((dir / "pack-pipe.idx").c_str(), 0600), 0);

  PackReader reader(dir.path());
  reader.refresh();
  // Neither pipe is among them; the one as pack data cannot be opened, which says nothing of what
  // the pack holds.
  EXPECT_EQ(reader.slot_count(), 1u);
  ASSERT_EQ(reader.unreadable().size(), 1u);
  EXPECT_EQ(reader.unreadable()[0].path, piped);
  EXPECT_NE(
      reader.unreadable()[0].error.message().find("pack data " + piped + " is not a regular file"),
      std::string::npos)
      << reader.unreadable()[0].error.message();
  PackDataCache cache;
  std::string out;
  auto a = reader.find_object(blob_id("a"), out, cache);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(out, "a");
}

TEST(PackReaderTest, KeepsAtMost64DataFilesOpen) {
  testing::TempDir dir;
  for (int i = 0; i < 65; ++i) {
    std::string body = "object " + std::to_string(i);
    craft_pack(dir.path(), {{blob_id(body), whole_entry(ObjectKind::kBlob, body, body.size())}});
  }
  PackReader reader(dir.path());
  reader.refresh();
  ASSERT_EQ(reader.slot_count(), 65u);
  for (size_t i = 0; i < 64; ++i) ASSERT_TRUE(reader.open_slot_file(i).has_value());
  ASSERT_TRUE(reader.open_slot_file(64).has_value());
  size_t open = 0;
  for (size_t i = 0; i < 65; ++i) open += reader.slot(i).has_open_file();
  EXPECT_EQ(open, 64u);
  EXPECT_FALSE(reader.slot(63).has_open_file());  // the last in list order that had one
  EXPECT_TRUE(reader.slot(64).has_open_file());
}

// An entry whose bytes are wrong damages its pack: the object reads as absent, the pack is let
// go as a deleted one (what it held is lost), and nothing is allocated from a size a header
// claims.
TEST(PackReaderTest, RefusesDamagedEntries) {
  const std::string body = "0123456789";
  std::string corrupt = whole_entry(ObjectKind::kBlob, body, body.size());
  corrupt[3] ^= 0x55;
  ObjectId base = blob_id(body);
  std::string bad_delta = varint(body.size()) + varint(3) + static_cast<char>(5) + "abcde";
  const struct {
    const char* name;
    std::vector<RawEntry> entries;
  } cases[] = {
      {"one byte short", {{base, whole_entry(ObjectKind::kBlob, body, body.size() + 1)}}},
      {"one byte more", {{base, whole_entry(ObjectKind::kBlob, body, body.size() - 1)}}},
      {"huge declared size", {{base, whole_entry(ObjectKind::kBlob, body, 1ull << 60)}}},
      {"corrupt zlib", {{base, corrupt}}},
      {"delta past its result",
       {{base, whole_entry(ObjectKind::kBlob, body, body.size())},
        {blob_id("abc"), ref_delta_entry(base, bad_delta)}}},
  };
  for (const auto& c : cases) {
    for (bool laid_out : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, laid_out ? ", laid out" : ""));
      testing::TempDir dir;
      craft_pack(dir.path(), c.entries);
      PackReader reader(dir.path());
      reader.refresh();
      if (laid_out) reader.slot(0).lay_out_entries();
      PackDataCache cache;
      std::string out;
      auto r = reader.find_object(c.entries.back().oid, out, cache);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, std::nullopt);
      EXPECT_EQ(reader.slot_count(), 0u);
      EXPECT_TRUE(reader.take_objects_lost());
    }
  }
}

// Reference deltas that point at each other are no endless loop: inside one pack the cycle is
// seen, and the pack is damaged (its objects absent); across packs the nested lookups run into
// the depth bound, an error.
TEST(PackReaderTest, RefDeltaCycleIsAnError) {
  const ObjectId a = blob_id("a"), b = blob_id("b");
  const RawEntry a_on_b{a, ref_delta_entry(b, insert_delta(1, "a"))};
  const RawEntry b_on_a{b, ref_delta_entry(a, insert_delta(1, "b"))};
  const struct {
    const char* name;
    std::vector<std::vector<RawEntry>> packs;
    std::string message_part;
  } cases[] = {
      {"one pack", {{a_on_b, b_on_a}}, ""},
      {"two packs", {{a_on_b}, {b_on_a}}, "exceeded maximum recursion depth of 65"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    for (const auto& entries : c.packs) craft_pack(dir.path(), entries);
    PackReader reader(dir.path());
    reader.refresh();
    PackDataCache cache;
    std::string out;
    for (const ObjectId& id : {a, b}) {
      auto r = reader.find_object(id, out, cache);
      if (c.message_part.empty()) {
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(*r, std::nullopt);
        continue;
      }
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().message().find(c.message_part), std::string::npos) << r.error().message();
    }
    EXPECT_EQ(reader.take_objects_lost(), c.message_part.empty());
  }
}

// A chain of reference deltas across packs resolves through 64 nested lookups; 65 is refused.
TEST(PackReaderTest, CrossPackDeltaChainDepth) {
  testing::TempDir dir;
  std::vector<std::string> bodies;
  for (int i = 0; i <= 65; ++i) bodies.push_back("v" + std::to_string(i));
  craft_pack(dir.path(), {{blob_id(bodies[0]), whole_entry(ObjectKind::kBlob, bodies[0], 2)}});
  for (int i = 1; i <= 65; ++i) {
    craft_pack(
        dir.path(),
        {{blob_id(bodies[i]),
          ref_delta_entry(blob_id(bodies[i - 1]), insert_delta(bodies[i - 1].size(), bodies[i]))}});
  }
  PackReader reader(dir.path());
  reader.refresh();
  ASSERT_EQ(reader.slot_count(), 66u);
  PackDataCache cache;
  std::string out;
  auto ok = reader.find_object(blob_id(bodies[64]), out, cache);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(out, bodies[64]);
  PackReader fresh(dir.path());  // no cached bases
  fresh.refresh();
  auto deep = fresh.find_object(blob_id(bodies[65]), out, cache);
  ASSERT_FALSE(deep.has_value());
  const auto* e = deep.error().get<base::PackReadError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, base::PackReadError::Kind::kDeltaChainTooDeep);
  EXPECT_EQ(e->depth, 65u);
}

// Bases kept from earlier lookups never shorten the walk across packs: an object whose bases lie
// 65 packs deep is refused whether or not the objects above them were read before. Each pack
// holds an object whose base in the same pack is itself a delta on an object of the pack before.
TEST(PackReaderTest, CachedBasesLeaveTheDepthBoundAlone) {
  testing::TempDir dir;
  std::vector<std::string> tops;
  tops.push_back("t0");
  craft_pack(dir.path(), {{blob_id(tops[0]), whole_entry(ObjectKind::kBlob, tops[0], 2)}});
  for (int i = 1; i <= 65; ++i) {
    const std::string mid = "m" + std::to_string(i);
    tops.push_back("t" + std::to_string(i));
    craft_pack(
        dir.path(),
        {{blob_id(mid),
          ref_delta_entry(blob_id(tops[i - 1]), insert_delta(tops[i - 1].size(), mid))},
         {blob_id(tops[i]), ref_delta_entry(blob_id(mid), insert_delta(mid.size(), tops[i]))}});
  }
  for (bool warm : {false, true}) {
    SCOPED_TRACE(warm ? "after reading the object above" : "fresh reader");
    PackReader reader(dir.path());
    reader.refresh();
    PackDataCache cache;
    std::string out;
    if (warm) {
      auto ok = reader.find_object(blob_id(tops[64]), out, cache);
      ASSERT_TRUE(ok.has_value()) << ok.error().message();
      EXPECT_EQ(out, tops[64]);
    }
    auto deep = reader.find_object(blob_id(tops[65]), out, cache);
    ASSERT_FALSE(deep.has_value());
    const auto* e = deep.error().get<base::PackReadError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, base::PackReadError::Kind::kDeltaChainTooDeep) << deep.error().message();
  }
}

TEST(PackReaderTest, RawEntriesAndBaseEntries) {
  testing::TempDir dir;
  std::string src_dir = dir / "src";
  PackWriter writer(src_dir, std::nullopt);
  std::vector<ObjectId> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(
        writer.write_object_from_slice(ObjectKind::kBlob, std::string(1000 * i, 'a' + i)).value());
  }
  std::string pack = std::move(writer).finish().value().front();
  PackReader reader(src_dir);
  reader.refresh();
  auto entries = reader.iter_base_entries(0);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ((*entries)[i].oid, ids[i]);  // offset order

  // Every entry copies raw into a new pack that git accepts; the last ends at the trailer.
  PackWriter copier(dir / "dst", std::nullopt);
  uint64_t trailer = testing::read_file(pack).size() - 20;
  for (size_t i = 0; i < 5; ++i) {
    auto loc = reader.locate(ids[i]).value();
    auto file = reader.open_slot_file(loc.slot).value();
    auto raw = reader.slot(loc.slot).raw_entry_reader(file, loc.pos);
    ASSERT_TRUE(raw.has_value()) << raw.error().message();
    uint64_t len = raw->remaining();
    if (i == 4) {
      EXPECT_EQ(raw->start() + len, trailer);
    }
    ASSERT_TRUE(copier.copy_entry_from_reader(ids[i], *raw, len, raw->crc()).has_value());
  }
  auto copied = std::move(copier).finish();
  ASSERT_TRUE(copied.has_value());
  std::string stem = copied->front().substr(0, copied->front().size() - 5);
  testing::git(dir.path(), {"verify-pack", "-v", stem + ".idx"});

  // A copy whose bytes do not have the expected CRC, and a zero-length copy, poison the writer.
  {
    PackWriter w(dir / "dst2", std::nullopt);
    auto loc = reader.locate(ids[1]).value();
    auto raw = reader.slot(loc.slot)
                   .raw_entry_reader(reader.open_slot_file(loc.slot).value(), loc.pos)
                   .value();
    auto r = w.copy_entry_from_reader(ids[1], raw, raw.remaining(), *raw.crc() ^ 0x1a2b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().get<base::PackError>()->kind, base::PackError::Kind::kCrc32Mismatch);
    EXPECT_TRUE(w.poisoned());
    PackWriter w2(dir / "dst3", std::nullopt);
    auto z = w2.copy_entry_from_reader(ids[1], raw, 0, std::nullopt);
    ASSERT_FALSE(z.has_value());
    EXPECT_EQ(z.error().get<base::PackError>()->kind, base::PackError::Kind::kInvalidEntry);
    EXPECT_TRUE(w2.poisoned());
  }

  // One byte appended: the pack no longer ends with the checksum its index records.
  reader.slot(0).close_file();
  {
    int fd = ::open(pack.c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
  }
  auto loc = reader.locate(ids[0]).value();
  auto raw =
      reader.slot(loc.slot).raw_entry_reader(reader.open_slot_file(loc.slot).value(), loc.pos);
  ASSERT_FALSE(raw.has_value());
  EXPECT_EQ(raw.error().message(),
            pack + ": does not end with the pack checksum recorded in its index");
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A pack of our own holding `bodies` as blobs; its entries in pack order.
std::vector<BaseEntry> write_blobs(const std::string& dir, const std::vector<std::string>& bodies,
                                   std::string& pack) {
  PackWriter writer(dir, std::nullopt);
  for (const auto& b : bodies) EXPECT_TRUE(writer.write_object_from_slice(ObjectKind::kBlob, b));
  pack = std::move(writer).finish().value().front();
  PackReader reader(dir);
  reader.refresh();
  return reader.iter_base_entries(0).value();
}

void truncate_to(const std::string& path, uint64_t size) {
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

// Packs damaged after the reader loaded them. One cut short no longer ends with the checksum
// its index records: the lookup that fails in it lets it go as deleted, and the objects it held
// are absent and lost; its raw copies, taken before, end in a clear error. One with a byte
// flipped inside an entry still agrees with its index: the lookup that finds the entry's bytes
// wrong lets it go all the same, and the copy of the damaged entry is refused by its CRC-32.
TEST(PackReaderTest, RefusesTruncatedAndDamagedPacks) {
  const std::vector<std::string> bodies = {random_bytes(5000, 1), random_bytes(6000, 2),
                                           random_bytes(7000, 3)};
  const std::string kNoChecksum = ": does not end with the pack checksum recorded in its index";
  const struct {
    const char* name;
    // Damages the pack whose last entry starts at `last`.
    std::function<void(const std::string& pack, uint64_t last)> damage;
    bool trailer_intact;
  } cases[] = {
      {"cut inside the last entry",
       [](const std::string& pack, uint64_t last) { truncate_to(pack, last + 100); }, false},
      {"cut before the last entry",
       [](const std::string& pack, uint64_t last) { truncate_to(pack, last); }, false},
      {"byte flipped inside the last entry",
       [](const std::string& pack, uint64_t last) {
         std::string bytes = testing::read_file(pack);
         bytes[last + 3000] ^= 0x40;
         testing::write_file(pack, bytes);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string pack;
    const std::vector<BaseEntry> entries = write_blobs(dir.path(), bodies, pack);
    const BaseEntry& last = entries.back();
    // Readers that loaded the pack whole: entries read by their header, or laid out and read
    // whole; and one whose raw reader is handed out before the damage.
    std::vector<PackReader> readers;
    for (bool laid_out : {true, false}) {
      readers.emplace_back(dir.path());
      readers.back().refresh();
      ASSERT_EQ(readers.back().slot_count(), 1u);
      if (laid_out) readers.back().slot(0).lay_out_entries();
    }
    PackReader raw_reader(dir.path());
    raw_reader.refresh();
    auto raw_file = raw_reader.open_slot_file(0).value();
    c.damage(pack, last.offset);

    for (PackReader& reader : readers) {
      PackDataCache cache;
      std::string out;
      auto found = reader.find_object(last.oid, out, cache);
      auto first = reader.find_object(entries.front().oid, out, cache);
      ASSERT_TRUE(first.has_value()) << first.error().message();
      // Cut short, or an entry's bytes wrong: the pack is damaged either way.
      ASSERT_TRUE(found.has_value()) << found.error().message();
      EXPECT_EQ(*found, std::nullopt);
      EXPECT_EQ(*first, std::nullopt);
      EXPECT_EQ(reader.slot_count(), 0u);
      EXPECT_TRUE(reader.take_objects_lost());
    }

    auto loc = raw_reader.locate(last.oid).value();
    auto raw = raw_reader.slot(loc.slot).raw_entry_reader(raw_file, loc.pos);
    if (!c.trailer_intact) {
      ASSERT_FALSE(raw.has_value());
      EXPECT_EQ(raw.error().message(), pack + kNoChecksum);
      continue;
    }
    // The trailer still matches, but the entry's bytes no longer have the CRC-32 the index
    // records: the copy is refused and poisons the writer.
    ASSERT_TRUE(raw.has_value()) << raw.error().message();
    PackWriter copier(dir / "copy", std::nullopt);
    auto copied = copier.copy_entry_from_reader(last.oid, *raw, raw->remaining(), raw->crc());
    ASSERT_FALSE(copied.has_value());
    EXPECT_TRUE(copied.error().message().starts_with(fmt::format(
        "CRC32 mismatch for {}: source index 0x{:08x}, computed 0x", last.oid.hex(), *last.crc32)))
        << copied.error().message();
    EXPECT_TRUE(copier.poisoned());
  }
}

// Packs whose files no longer agree when a refresh finds them, as a power loss leaves those
// renamed in its last seconds: they are not loaded, not listed as unreadable, and what they held
// is lost unless another pack holds it; each is checked again only once one of its files
// changed, and loads once it is whole again.
TEST(PackReaderTest, DamagedPacksAreNotLoaded) {
  const std::vector<std::string> bodies = {random_bytes(3000, 7), random_bytes(3000, 8)};
  const struct {
    const char* name;
    std::function<void(const std::string& stem)> damage;
    bool held_elsewhere;  // another pack holds the same objects
  } cases[] = {
      {".pack and .idx 0 bytes",
       [](const std::string& stem) {
         truncate_to(stem + ".pack", 0);
         truncate_to(stem + ".idx", 0);
       },
       false},
      {".pack 0 bytes", [](const std::string& stem) { truncate_to(stem + ".pack", 0); }, false},
      {".pack cut to half",
       [](const std::string& stem) {
         truncate_to(stem + ".pack", std::filesystem::file_size(stem + ".pack") / 2);
       },
       false},
      {".pack cut to half, its objects held elsewhere",
       [](const std::string& stem) {
         truncate_to(stem + ".pack", std::filesystem::file_size(stem + ".pack") / 2);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string pack;
    const std::vector<BaseEntry> entries = write_blobs(dir / "pack", bodies, pack);
    if (c.held_elsewhere) {
      // In the other order: another pack, not the same one written again.
      craft_pack(dir / "pack", {{entries[1].oid, whole_entry(ObjectKind::kBlob, bodies[1], 3000)},
                                {entries[0].oid, whole_entry(ObjectKind::kBlob, bodies[0], 3000)}});
    }
    const std::string stem = pack.substr(0, pack.size() - 5);
    const std::string whole_pack = testing::read_file(pack);
    const std::string whole_index = testing::read_file(stem + ".idx");
    c.damage(stem);

    PackReader reader(dir / "pack");
    reader.refresh();
    EXPECT_EQ(reader.slot_count(), c.held_elsewhere ? 1u : 0u);
    EXPECT_TRUE(reader.unreadable().empty());
    EXPECT_EQ(reader.take_objects_lost(), !c.held_elsewhere);
    PackDataCache cache;
    std::string out;
    auto found = reader.find_object(entries[0].oid, out, cache);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(found->has_value(), c.held_elsewhere);

    // Unchanged, it is not taken for a new loss.
    reader.refresh();
    EXPECT_FALSE(reader.take_objects_lost());
    // Whole again (written anew), it loads.
    ASSERT_EQ(::unlink(pack.c_str()), 0);
    ASSERT_EQ(::unlink((stem + ".idx").c_str()), 0);
    testing::write_file(pack, whole_pack);
    testing::write_file(stem + ".idx", whole_index);
    reader.refresh();
    EXPECT_EQ(reader.slot_count(), c.held_elsewhere ? 2u : 1u);
    EXPECT_FALSE(reader.take_objects_lost());
    found = reader.find_object(entries[1].oid, out, cache);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(*found, ObjectKind::kBlob);
    EXPECT_EQ(out, bodies[1]);
  }
}

// A pack found damaged when a refresh loads it goes, but a data file whole by its own bytes stays
// at its name: the damage is the index's, and that data file may be the whole copy another writer
// of the same pack has just put there, its index to follow (or the one such a writer keeps, its
// index put beside it anew). Once that index is there, the pack loads whole.
TEST(PackReaderTest, AWholeDataFileBesideADamagedIndexStays) {
  const std::vector<std::string> bodies = {random_bytes(3000, 7), random_bytes(3000, 8)};
  const struct {
    const char* name;
    std::function<void(const std::string& stem)> damage;
    bool data_left;  // the data file is still at its name after the removal
  } cases[] = {
      {"index cut short (it does not parse)",
       [](const std::string& stem) { truncate_to(stem + ".idx", 3); }, true},
      {"index names another data file's checksum",
       [](const std::string& stem) {
         std::string bytes = testing::read_file(stem + ".idx");
         bytes[bytes.size() - 40 + 5] ^= 0x20;  // the pack checksum it records
         testing::write_file(stem + ".idx", bytes);
       },
       true},
      {"index cut short, data cut to half",
       [](const std::string& stem) {
         truncate_to(stem + ".idx", 3);
         truncate_to(stem + ".pack", std::filesystem::file_size(stem + ".pack") / 2);
       },
       false},
      {"index whole, data cut to half",
       [](const std::string& stem) {
         truncate_to(stem + ".pack", std::filesystem::file_size(stem + ".pack") / 2);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string pack;
    const std::vector<BaseEntry> entries = write_blobs(dir / "pack", bodies, pack);
    const std::string stem = pack.substr(0, pack.size() - 5);
    const std::string whole_pack = testing::read_file(pack);
    const std::string whole_index = testing::read_file(stem + ".idx");
    c.damage(stem);

    PackReader reader(dir / "pack");
    reader.set_removes_damaged(true);
    reader.refresh();
    EXPECT_EQ(reader.slot_count(), 0u);
    EXPECT_EQ(reader.remove_damaged(), 1u);
    EXPECT_FALSE(std::filesystem::exists(stem + ".idx"));
    ASSERT_EQ(std::filesystem::exists(pack), c.data_left);
    if (!c.data_left) continue;
    EXPECT_EQ(testing::read_file(pack), whole_pack);
    // The writer's index comes: the pack is whole, to this reader and to git.
    testing::write_file(stem + ".idx", whole_index);
    reader.refresh();
    ASSERT_EQ(reader.slot_count(), 1u);
    PackDataCache cache;
    std::string out;
    for (size_t i = 0; i < entries.size(); ++i) {
      auto found = reader.find_object(entries[i].oid, out, cache);
      ASSERT_TRUE(found.has_value() && found->has_value());
      EXPECT_EQ(out, bodies[i]);
    }
    testing::git(dir.path(), {"verify-pack", pack});
  }
}

// A pack that shrinks after its raw entry reader was handed out: the copy fails with the bytes
// still missing, and the writer is poisoned.
TEST(PackReaderTest, RawCopyOfAPackCutShort) {
  testing::TempDir dir;
  std::string pack;
  const std::vector<BaseEntry> entries =
      write_blobs(dir / "src", {random_bytes(5000, 4), random_bytes(5000, 5)}, pack);
  PackReader reader(dir / "src");
  reader.refresh();
  auto loc = reader.locate(entries[0].oid).value();
  auto raw =
      reader.slot(loc.slot).raw_entry_reader(reader.open_slot_file(loc.slot).value(), loc.pos);
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  const uint64_t len = raw->remaining();
  truncate_to(pack, entries[0].offset + 10);

  PackWriter copier(dir / "dst", std::nullopt);
  auto r = copier.copy_entry_from_reader(entries[0].oid, *raw, len, raw->crc());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), fmt::format("I/O error: unexpected EOF at offset {} with {} bytes "
                                             "remaining",
                                             entries[0].offset + 10, len - 10));
  EXPECT_TRUE(copier.poisoned());
}

// Entries longer than one read (1 MiB) and empty ones read back whole, also once laid out.
TEST(PackReaderTest, ReadsEntriesOfEverySize) {
  testing::TempDir dir;
  const std::vector<std::string> bodies = {random_bytes(3 << 20, 6), "", std::string(5, 'x'),
                                           random_bytes(70000, 7)};
  std::string pack;
  const std::vector<BaseEntry> entries = write_blobs(dir.path(), bodies, pack);
  for (bool laid_out : {false, true}) {
    SCOPED_TRACE(laid_out ? "laid out" : "fresh");
    PackReader reader(dir.path());
    reader.refresh();
    if (laid_out) reader.slot(0).lay_out_entries();
    PackDataCache cache;
    std::string out;
    for (size_t i = 0; i < bodies.size(); ++i) {
      SCOPED_TRACE(i);
      auto kind = reader.find_object(entries[i].oid, out, cache);
      ASSERT_TRUE(kind.has_value()) << kind.error().message();
      EXPECT_EQ(*kind, ObjectKind::kBlob);
      EXPECT_EQ(out, bodies[i]);
    }
  }
}

TEST(PackReaderTest, BaseEntriesRefuseDeltas) {
  testing::TempDir dir;
  ObjectId base = blob_id("0123456789");
  std::string first = whole_entry(ObjectKind::kBlob, "0123456789", 10);
  std::string pack = craft_pack(
      dir.path(), {{base, first}, {blob_id("x"), ref_delta_entry(base, insert_delta(10, "x"))}});
  PackReader reader(dir.path());
  reader.refresh();
  auto r = reader.iter_base_entries(0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "unexpected delta entry at offset " +
                                     std::to_string(12 + first.size()) + " in " + pack);
}

// One entry of a pack as `git verify-pack -v` lists it.
struct GitEntry {
  std::string id, type;
  uint64_t offset = 0, length = 0;  // the entry's place and length in the pack
  std::string base;                 // of a delta
};

// A pack that real git wrote of a repository with two commits of one file edited (its second
// version stored as a delta, within the pack), and what its index lists.
struct GitPackFixture {
  std::string repo, pack;
  std::vector<GitEntry> entries;

  const GitEntry& first(std::function<bool(const GitEntry&)> pick) const {
    for (const GitEntry& e : entries) {
      if (pick(e)) return e;
    }
    ADD_FAILURE() << "no such entry in " << pack;
    return entries.front();
  }
};

GitPackFixture git_pack_with_a_delta(const std::string& dir) {
  GitPackFixture f{.repo = dir + "/repo"};
  testing::make_dirs(f.repo);
  testing::git(f.repo, {"init", "-q", "."});
  std::string text;
  for (int line = 0; line < 2000; ++line) text += "line " + std::to_string(line) + " of a file\n";
  for (const std::string& version : {text, text + "one more line\n"}) {
    testing::write_file(f.repo + "/a.txt", version);
    testing::git(f.repo, {"add", "."});
    testing::git(f.repo, {"-c", "user.name=a", "-c", "user.email=a@b", "commit", "-q", "-m", "c"});
  }
  testing::git(f.repo, {"repack", "-adq"});
  for (const auto& e : std::filesystem::directory_iterator(f.repo + "/.git/objects/pack")) {
    if (e.path().extension() == ".pack") f.pack = e.path().string();
  }
  std::istringstream lines(testing::git(f.repo, {"verify-pack", "-v", f.pack}).out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    GitEntry e;
    uint64_t size = 0;
    if (!(fields >> e.id >> e.type >> size >> e.length >> e.offset) || e.id.size() != 40) continue;
    uint64_t depth = 0;
    if (fields >> depth) fields >> e.base;
    f.entries.push_back(e);
  }
  testing::make_writable(f.pack);
  return f;
}

// Damage inside an entry of a pack git wrote, its trailer intact (the pack still passes the
// check made when it is loaded): the read that finds the entry's bytes wrong counts the whole pack
// damaged. The object then comes from another pack that holds a copy, or reads as absent; what
// the pack held is lost; the pack's files are removed where its directory is the program's own,
// so that no later reader vouches for what its index lists, and left alone otherwise.
TEST(PackReaderTest, DamageInsideAnEntryDamagesThePack) {
  testing::TempDir dir;
  const GitPackFixture f = git_pack_with_a_delta(dir.path());
  const std::string pack_dir = f.pack.substr(0, f.pack.rfind('/'));
  const std::string stem = f.pack.substr(0, f.pack.size() - 5);
  const GitEntry& delta = f.first([](const GitEntry& e) { return !e.base.empty(); });
  const GitEntry* base = &f.first([&](const GitEntry& e) { return e.id == delta.base; });
  auto whole = [](std::string_view type) {
    return [type](const GitEntry& e) { return e.type == type && e.base.empty(); };
  };
  const GitEntry& commit = f.first(whole("commit"));
  const GitEntry& tree = f.first(whole("tree"));
  auto zeros = [](std::string& bytes, const GitEntry& e) {
    const uint64_t at = e.offset + e.length / 3;
    std::fill_n(bytes.begin() + static_cast<ptrdiff_t>(at), std::min<uint64_t>(16, e.length / 3),
                '\0');
  };
  const struct {
    const char* name;
    const GitEntry& damaged;  // the entry whose bytes are wrong
    const GitEntry& wanted;   // the object looked up
    bool flip_bit;            // one bit flipped in the middle of its data, else 16 zero bytes
  } cases[] = {
      {"zeros in a commit's entry", commit, commit, false},
      {"zeros in a tree's entry", tree, tree, false},
      {"zeros in a blob's entry", *base, *base, false},
      {"zeros in a delta's base", *base, delta, false},
      {"a bit flipped inside a deflate stream", *base, *base, true},
  };
  const std::string whole_pack = testing::read_file(f.pack);
  const std::string whole_index = testing::read_file(stem + ".idx");
  for (const auto& c : cases) {
    for (bool copy_elsewhere : {false, true}) {
      for (bool own_dir : {false, true}) {
        SCOPED_TRACE(fmt::format("{}{}{}", c.name, copy_elsewhere ? ", a copy elsewhere" : "",
                                 own_dir ? ", the program's own directory" : ""));
        std::filesystem::remove_all(pack_dir);
        testing::write_file(stem + ".idx", whole_index);
        testing::write_file(f.pack, whole_pack);
        const std::string copy_dir = dir / "copy";
        std::filesystem::remove_all(copy_dir);
        if (copy_elsewhere) {
          // A whole copy of the object wanted, in a pack of its own.
          testing::make_dirs(copy_dir);
          testing::git(f.repo, {"pack-objects", "-q", "--window=0", copy_dir + "/pack"},
                       c.wanted.id + "\n");
        }
        std::string bytes = whole_pack;
        if (c.flip_bit) {
          bytes[c.damaged.offset + c.damaged.length / 2] ^= 0x08;
        } else {
          zeros(bytes, c.damaged);
        }
        testing::write_file(f.pack, bytes);
        PackReader reader(pack_dir);
        reader.set_removes_damaged(own_dir);
        reader.refresh();
        ASSERT_EQ(reader.slot_count(), 1u);
        ASSERT_TRUE(reader.unreadable().empty());
        if (copy_elsewhere) {
          // After the damaged pack in list order: it is read first.
          for (const auto& e : std::filesystem::directory_iterator(copy_dir)) {
            if (e.path().extension() != ".idx") continue;
            const std::string copy = e.path().string().substr(0, e.path().string().size() - 4);
            ASSERT_TRUE(reader.add_pack(copy + ".idx", copy + ".pack").has_value());
          }
        }
        PackDataCache cache;
        std::string out;
        auto found = reader.find_object(ObjectId::from_hex(c.wanted.id).value(), out, cache);
        ASSERT_TRUE(found.has_value()) << found.error().message();
        if (copy_elsewhere) {
          ASSERT_TRUE(found->has_value());
          EXPECT_EQ(git::hash_object(**found, out).value().hex(), c.wanted.id);
        } else {
          EXPECT_EQ(*found, std::nullopt);
        }
        EXPECT_EQ(reader.slot_count(), copy_elsewhere ? 1u : 0u);
        EXPECT_TRUE(reader.take_objects_lost());
        size_t damaged = 0;
        reader.for_each_damaged([&](const std::string&) { ++damaged; });
        EXPECT_EQ(damaged, own_dir ? 0u : 1u);
        EXPECT_EQ(std::filesystem::exists(f.pack), !own_dir);
        EXPECT_EQ(std::filesystem::exists(stem + ".idx"), !own_dir);
        // Nothing but the pack's two files went.
        size_t left = 0;
        for (const auto& e : std::filesystem::directory_iterator(pack_dir)) left += e.exists();
        EXPECT_EQ(left, own_dir ? 0u : 2u);
        // Found damaged once, the pack vouches for nothing again, nor loads in this reader.
        EXPECT_EQ(reader.locate(ObjectId::from_hex(c.damaged.id).value()).has_value(),
                  copy_elsewhere && c.damaged.id == c.wanted.id);
        if (copy_elsewhere) continue;  // a refresh lets go of the copy, of another directory
        reader.refresh();
        EXPECT_EQ(reader.slot_count(), 0u);
        EXPECT_FALSE(reader.take_objects_lost());
      }
    }
  }
}

// The index that put_anew_once_read() puts anew once it was read, with the bytes it puts there.
std::string g_anew_index_path, g_anew_index_bytes;

// Puts a whole copy at the index's name once the reader read it, as another process putting the
// same pack in place again renames its copy over the name.
void put_anew_once_read(const std::string& index_path) {
  if (index_path != g_anew_index_path) return;
  testing::write_file(index_path + ".new", g_anew_index_bytes);
  ASSERT_EQ(::rename((index_path + ".new").c_str(), index_path.c_str()), 0);
}

// A pack found damaged inside goes only by the stamps of the very files read: a whole copy of the
// pack put at either name after its file was read (once the index was mapped, or once the data
// file that met the damage was let go) and before the damage was found stays where it lies, and
// loads whole. The files that were read may lie on until a later removal.
TEST(PackReaderTest, AWholeCopyPutAtTheNameAfterTheReadIsNeverRemoved) {
  testing::TempDir dir;
  const GitPackFixture f = git_pack_with_a_delta(dir.path());
  const std::string pack_dir = f.pack.substr(0, f.pack.rfind('/'));
  const std::string index = f.pack.substr(0, f.pack.size() - 5) + ".idx";
  const GitEntry& blob =
      f.first([](const GitEntry& e) { return e.type == "blob" && e.base.empty(); });
  const GitEntry& commit = f.first([](const GitEntry& e) { return e.type == "commit"; });
  const std::string whole_pack = testing::read_file(f.pack);
  const std::string whole_index = testing::read_file(index);
  std::string damaged_pack = whole_pack;
  std::fill_n(damaged_pack.begin() + static_cast<ptrdiff_t>(blob.offset + blob.length / 3), 16,
              '\0');
  const ObjectId blob_id = ObjectId::from_hex(blob.id).value();
  const struct {
    const char* name;
    bool by_add_pack;  // else loaded by a refresh
    bool index_anew;   // a whole index put at the name once the reader read its own
    bool data_let_go;  // the data file read is let go before a caller finds the object wrong
    bool index_left;   // whether an index is at the name after the removal
  } cases[] = {
      {"index put anew once read by add_pack", true, true, false, true},
      {"index put anew once read by a refresh", false, true, false, true},
      {"data file put anew once the one read was let go, its index to follow", false, false, true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(pack_dir);
    testing::write_file(index, whole_index);
    testing::write_file(f.pack, damaged_pack);
    g_anew_index_path = c.index_anew ? index : std::string();
    g_anew_index_bytes = whole_index;
    PackReader::set_index_read_hook_for_testing(put_anew_once_read);
    PackReader reader(pack_dir);
    reader.set_removes_damaged(true);
    if (c.by_add_pack) {
      ASSERT_TRUE(reader.add_pack(index, f.pack).has_value());
    } else {
      reader.refresh();
    }
    PackReader::set_index_read_hook_for_testing(nullptr);
    ASSERT_EQ(reader.slot_count(), 1u);
    PackDataCache cache;
    std::string out;
    if (c.data_let_go) {
      // The damaged data file serves a sound entry, and is let go (for the open-file limit, say);
      // a whole copy is put at its name before the caller finds an object of it wrong.
      auto found = reader.find_object(ObjectId::from_hex(commit.id).value(), out, cache);
      ASSERT_TRUE(found.has_value() && found->has_value());
      reader.slot(0).close_file();
      cache.clear();
      testing::write_file(f.pack + ".new", whole_pack);
      ASSERT_EQ(::rename((f.pack + ".new").c_str(), f.pack.c_str()), 0);
      EXPECT_TRUE(reader.let_go_as_damaged(blob_id, "wrong object", cache));
    } else {
      // The damaged data file is open; a whole copy of it is put at its name, and the read meets
      // the damage in the file open.
      ASSERT_TRUE(reader.open_slot_file(0).has_value());
      testing::write_file(f.pack + ".new", whole_pack);
      ASSERT_EQ(::rename((f.pack + ".new").c_str(), f.pack.c_str()), 0);
      auto found = reader.find_object(blob_id, out, cache);
      ASSERT_TRUE(found.has_value()) << found.error().message();
      EXPECT_EQ(*found, std::nullopt);
    }
    EXPECT_EQ(reader.slot_count(), 0u);
    EXPECT_TRUE(reader.take_objects_lost());
    // The whole copies stay, byte for byte.
    ASSERT_TRUE(std::filesystem::exists(f.pack));
    EXPECT_EQ(testing::read_file(f.pack), whole_pack);
    ASSERT_EQ(std::filesystem::exists(index), c.index_left);
    if (!c.index_left) testing::write_file(index, whole_index);  // its writer's index follows
    EXPECT_EQ(testing::read_file(index), whole_index);
    // A reader loads the pack whole and reads every object of it, and so does git.
    PackReader fresh(pack_dir);
    fresh.refresh();
    ASSERT_EQ(fresh.slot_count(), 1u);
    for (const GitEntry& e : f.entries) {
      SCOPED_TRACE(e.id);
      auto found = fresh.find_object(ObjectId::from_hex(e.id).value(), out, cache);
      ASSERT_TRUE(found.has_value() && found->has_value());
      EXPECT_EQ(git::hash_object(**found, out).value().hex(), e.id);
    }
    const auto verified = testing::git(f.repo, {"verify-pack", "-v", f.pack});
    EXPECT_NE(verified.out.find(blob.id + " blob"), std::string::npos) << verified.out;
  }
}

}  // namespace
}  // namespace vorlan::storage
