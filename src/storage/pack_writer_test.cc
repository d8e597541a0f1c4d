#include "src/storage/pack_writer.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "src/git/sha1.h"
#include "src/git/sha256.h"
#include "tests/support/testing.h"

namespace vorlan::storage {
namespace {

using git::ObjectKind;

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A byte source over a string that may hold more or fewer bytes than declared, or fail.
class StringSource {
 public:
  explicit StringSource(std::string s, bool fail = false) : s_(std::move(s)), fail_(fail) {}
  Result<size_t, base::IoError> read(std::span<uint8_t> dst) {
    if (fail_) return Err(base::IoError::custom(base::IoErrorKind::kOther, "disk on fire"));
    size_t n = std::min(dst.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, dst.data());
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
  bool fail_;
};

struct Obj {
  ObjectKind kind;
  std::string body;
};

std::vector<Obj> sample_objects() {
  std::string text;
  for (int i = 0; text.size() < 200000; ++i) text += "line " + std::to_string(i) + "\n";
  return {
      {ObjectKind::kBlob, ""},
      {ObjectKind::kBlob, "hello\n"},
      {ObjectKind::kBlob, random_bytes(70 * 1024, 1)},
      {ObjectKind::kBlob, text},
      {ObjectKind::kTree, ""},
      {ObjectKind::kCommit,
       "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\nauthor a <a> 0 +0000\n"
       "committer a <a> 0 +0000\n\nmsg\n"},
      {ObjectKind::kTag,
       "object 4b825dc642cb6eb9a060e54bf8d69288fbee4904\ntype tree\ntag t\n"
       "tagger a <a> 0 +0000\n\nt\n"},
  };
}

// Checks a finished pack with git: verify-pack accepts it, index-pack rebuilds the very same
// index, the name is the trailer, the header holds the entry count.
void expect_git_accepts(const testing::TempDir& dir, const std::string& pack, size_t entries) {
  SCOPED_TRACE(pack);
  ASSERT_EQ(pack.substr(pack.size() - 5), ".pack");
  std::string stem = pack.substr(0, pack.size() - 5);
  std::string bytes = testing::read_file(pack);
  ASSERT_GE(bytes.size(), 32u);
  auto trailer =
      git::ObjectId::from_bytes(reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size() - 20);
  EXPECT_EQ(stem.substr(stem.size() - 40), trailer.hex());
  EXPECT_EQ(git::sha1(std::string_view(bytes).substr(0, bytes.size() - 20)).value(), trailer);
  uint32_t count = (uint8_t(bytes[8]) << 24) | (uint8_t(bytes[9]) << 16) |
                   (uint8_t(bytes[10]) << 8) | uint8_t(bytes[11]);
  EXPECT_EQ(count, entries);
  testing::git(dir.path(), {"verify-pack", "-v", stem + ".idx"});
  std::string rebuilt = dir / "rebuilt.idx";
  testing::git(dir.path(), {"index-pack", "-o", rebuilt, pack});
  EXPECT_EQ(testing::read_file(rebuilt), testing::read_file(stem + ".idx"));
  struct stat st;
  ASSERT_EQ(::stat(pack.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PackWriterTest, WritesPacksThatGitAccepts) {
  testing::TempDir dir;
  std::string pack_dir = dir / "a/b/pack";
  PackWriter writer(pack_dir, std::nullopt);
  auto objects = sample_objects();
  for (size_t i = 0; i < objects.size(); ++i) {
    const auto& o = objects[i];
    SCOPED_TRACE(i);
    Result<git::ObjectId> id;
    if (i % 2 == 0) {
      id = writer.write_object_from_slice(o.kind, o.body);
    } else {
      StringSource src(o.body);
      id = writer.write_object_from_reader(o.kind, o.body.size(), src);
    }
    ASSERT_TRUE(id.has_value()) << id.error().message();
    EXPECT_EQ(id->hex(), testing::git_hash_object(o.body, git::kind_name(o.kind)));
  }
  auto packs = std::move(writer).finish();
  ASSERT_TRUE(packs.has_value()) << packs.error().message();
  ASSERT_EQ(packs->size(), 1u);
  expect_git_accepts(dir, packs->front(), objects.size());
  EXPECT_EQ(list_dir(pack_dir).size(), 2u);  // the pack and its index, no temporary file
}

TEST(PackWriterTest, EmptyWriterTouchesNothing) {
  testing::TempDir dir;
  PackWriter writer(dir / "pack", std::nullopt);
  auto packs = std::move(writer).finish();
  ASSERT_TRUE(packs.has_value());
  EXPECT_TRUE(packs->empty());
  EXPECT_TRUE(list_dir(dir.path()).empty());
}

// The entry that reaches the threshold is the last of its pack; the next object opens a new one.
TEST(PackWriterTest, RollsOverAtThreshold) {
  testing::TempDir dir;
  constexpr uint64_t kThreshold = 20000;
  PackWriter writer(dir.path(), kThreshold);
  std::vector<uint64_t> offsets_after;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(writer.write_object_from_slice(ObjectKind::kBlob, random_bytes(7000, 10 + i)));
    offsets_after.push_back(writer.offset());
  }
  auto packs = std::move(writer).finish();
  ASSERT_TRUE(packs.has_value());
  // Random data barely compresses: entries of ~7 KB, so three per pack (the third reaches 20000).
  ASSERT_EQ(packs->size(), 4u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(offsets_after[i] == 0, i % 3 == 2) << i;
  for (size_t p = 0; p < packs->size(); ++p) {
    size_t entries = p < 3 ? 3 : 1;
    expect_git_accepts(dir, (*packs)[p], entries);
    if (p < 3) {
      EXPECT_GE(testing::read_file((*packs)[p]).size(), kThreshold + 20);
    }
  }
}

// Two files of one content in one pass: the open pack keeps one copy, whichever way the content
// comes, with the count announced or not, and git accepts the pack (verify-pack refuses an object
// held twice). Once that pack is finished, the next one may hold the object again.
TEST(PackWriterTest, ContentWrittenTwiceIsStoredOnce) {
  const std::string same = random_bytes(9000, 3);
  for (const bool announced : {false, true}) {
    SCOPED_TRACE(announced);
    testing::TempDir dir;
    PackWriter writer(dir.path(), std::nullopt);
    if (announced) writer.announce_entry_count(4);
    auto first = writer.write_object_from_slice(ObjectKind::kBlob, same);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    StringSource again(same);
    auto second = writer.write_object_from_reader(ObjectKind::kBlob, same.size(), again);
    ASSERT_TRUE(writer.write_object_from_slice(ObjectKind::kBlob, "other\n"));
    StringSource third_copy(same);
    auto third = writer.write_object_or_reject(ObjectKind::kBlob, same.size(), third_copy);
    ASSERT_TRUE(second.has_value() && third.has_value() && third->has_value());
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(**third, *first);
    EXPECT_EQ(writer.entry_count(), 2u);
    auto packs = std::move(writer).finish();
    ASSERT_TRUE(packs.has_value()) << packs.error().message();
    ASSERT_EQ(packs->size(), 1u);
    expect_git_accepts(dir, packs->front(), 2);
  }

  testing::TempDir dir;
  PackWriter writer(dir.path(), /*split_threshold=*/1000);
  ASSERT_TRUE(writer.write_object_from_slice(ObjectKind::kBlob, same));
  ASSERT_TRUE(writer.write_object_from_slice(ObjectKind::kBlob, same));
  auto packs = std::move(writer).finish();
  ASSERT_TRUE(packs.has_value()) << packs.error().message();
  // Each pack holds the object once; of one content, they are one pack.
  ASSERT_EQ(packs->size(), 2u);
  EXPECT_EQ(packs->front(), packs->back());
  expect_git_accepts(dir, packs->front(), 1);
}

TEST(PackWriterTest, FailuresPoisonTheWriter) {
  const struct {
    const char* name;
    std::string body;  // what the source yields
    uint64_t declared;
    bool source_fails;
    std::string message;  // of the first failure
  } cases[] = {
      {"underrun", "abc", 5, false, "I/O error: body size mismatch: declared 5, got 3"},
      {"overrun", "abcdef", 5, false,
       "I/O error: body size overrun: declared 5, source has more data"},
      {"read error", "", 5, true, "I/O error: disk on fire"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    PackWriter writer(dir.path(), std::nullopt);
    auto first = writer.write_object_from_slice(ObjectKind::kBlob, "kept\n");
    ASSERT_TRUE(first.has_value());
    uint64_t offset = writer.offset();
    StringSource src(c.body, c.source_fails);
    auto r = writer.write_object_from_reader(ObjectKind::kBlob, c.declared, src);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(writer.poisoned());
    std::string refusal =
        "PackWriter is poisoned: a previous write or finalization failed "
        "(entries written: 1, offset: " +
        std::to_string(offset) + ")";
    auto again = writer.write_object_from_slice(ObjectKind::kBlob, "x");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), refusal);
    auto done = std::move(writer).finish();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), refusal);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});  // no temporary pack left
  }
}

// With a threshold, packs finished before the failure stay as complete pairs; the temporary
// pack of the failed one is gone once the writer is.
TEST(PackWriterTest, PoisonedWriterKeepsFinishedPacksOnly) {
  testing::TempDir dir;
  {
    PackWriter writer(dir.path(), 100);
    ASSERT_TRUE(writer.write_object_from_slice(ObjectKind::kBlob, random_bytes(200, 3)));
    ASSERT_TRUE(writer.write_object_from_slice(ObjectKind::kBlob, "open"));
    StringSource short_source("ab");
    ASSERT_FALSE(writer.write_object_from_reader(ObjectKind::kBlob, 3, short_source));
  }
  auto names = list_dir(dir.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].substr(names[0].size() - 4), ".idx");
  EXPECT_EQ(names[1].substr(names[1].size() - 5), ".pack");
}

// When the index cannot take its name, the pack placed before it is removed again, whether the
// pack was being finished by finish() or by a roll-over (which also poisons the writer).
TEST(PackWriterTest, FailedIndexRenameRemovesThePack) {
  const struct {
    const char* name;
    std::optional<uint64_t> split_threshold;
  } cases[] = {{"finish", std::nullopt}, {"roll-over", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string name;
    {
      PackWriter writer(dir.path(), std::nullopt);
      ASSERT_TRUE(writer.write_object_from_slice(ObjectKind::kBlob, "same bytes\n"));
      auto packs = std::move(writer).finish();
      ASSERT_TRUE(packs.has_value());
      name = packs->front().substr(0, packs->front().size() - 5);
    }
    ASSERT_EQ(::unlink((name + ".pack").c_str()), 0);
    ASSERT_EQ(::unlink((name + ".idx").c_str()), 0);
    testing::write_file(name + ".idx/occupied", "");  // a directory where the index should go

    PackWriter writer(dir.path(), c.split_threshold);
    auto written = writer.write_object_from_slice(ObjectKind::kBlob, "same bytes\n");
    if (c.split_threshold) {
      EXPECT_FALSE(written.has_value());
      EXPECT_TRUE(writer.poisoned());
    } else {
      ASSERT_TRUE(written.has_value());
    }
    auto packs = std::move(writer).finish();
    EXPECT_FALSE(packs.has_value());
    auto names = list_dir(dir.path());
    ASSERT_EQ(names.size(), 1u);  // only the directory: no pack, no temporary file
    EXPECT_EQ(dir.path() + "/" + names[0], name + ".idx");
  }
}

// The same pack written again where a file of its name is there already. A whole one is kept, as
// another writer's; one that a power loss left empty, cut short or with zeros inside is replaced
// by the whole pack, so that the index beside it names objects that can be read. Either way git
// accepts the pack.
TEST(PackWriterTest, SamePackReplacesOnlyACutCopy) {
  const struct {
    const char* name;
    std::function<void(const std::string& pack)> leave;
    bool created;
  } cases[] = {
      {"whole", [](const std::string&) {}, false},
      {"0 bytes", [](const std::string& pack) { testing::write_file(pack, ""); }, true},
      {"cut to half",
       [](const std::string& pack) {
         const std::string bytes = testing::read_file(pack);
         testing::write_file(pack, bytes.substr(0, bytes.size() / 2));
       },
       true},
      {"zeros inside, its size and trailer kept",
       [](const std::string& pack) {
         std::string bytes = testing::read_file(pack);
         bytes.replace(bytes.size() / 3, 512, std::string(512, '\0'));
         testing::write_file(pack, bytes);
       },
       true},
      {"a symbolic link to a whole copy",
       [](const std::string& pack) {
         const std::string copy = pack + ".copy";
         testing::write_file(copy, testing::read_file(pack));
         std::filesystem::remove(pack);
         std::filesystem::create_symlink(copy, pack);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::vector<std::string> bodies = {random_bytes(4000, 11), random_bytes(4000, 12)};
    auto write = [&] {
      PackWriter writer(dir.path(), std::nullopt);
      for (const std::string& b : bodies) {
        EXPECT_TRUE(writer.write_object_from_slice(ObjectKind::kBlob, b).has_value());
      }
      auto packs = std::move(writer).finish_packs();
      EXPECT_TRUE(packs.has_value());
      EXPECT_EQ(packs->size(), 1u);
      return std::move(packs->front());
    };
    const std::string pack = write().pack_path;
    c.leave(pack);
    struct stat before;
    ASSERT_EQ(::lstat(pack.c_str(), &before), 0);

    const PackWriter::PackWriterOutput again = write();
    EXPECT_EQ(again.pack_path, pack);
    EXPECT_EQ(again.created, c.created);
    struct stat after;
    ASSERT_EQ(::lstat(pack.c_str(), &after), 0);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(after.st_ino == before.st_ino, !c.created);
    std::filesystem::remove(pack + ".copy");
    EXPECT_EQ(list_dir(dir.path()).size(), 2u);  // the pack and its index, no temporary file
    expect_git_accepts(dir, pack, bodies.size());
  }

  // A directory in the pack's place is no copy of it, and cannot be replaced: the write fails,
  // saying so, rather than name the directory as the pack it finished.
  testing::TempDir dir;
  auto finish = [&] {
    PackWriter writer(dir.path(), std::nullopt);
    EXPECT_TRUE(writer.write_object_from_slice(ObjectKind::kBlob, random_bytes(4000, 13)));
    return std::move(writer).finish_packs();
  };
  auto first = finish();
  ASSERT_TRUE(first.has_value());
  const std::string pack = first->front().pack_path;
  std::filesystem::remove(pack);
  std::filesystem::create_directories(pack + "/in-the-way");
  auto blocked = finish();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().message().find(pack + ": Is a directory"), std::string::npos)
      << blocked.error().message();
}

// The raw entries of a finished pack in offset order: id, CRC-32 and bytes, as git's index of it
// places them.
struct RawEntry {
  git::ObjectId id;
  uint32_t crc;
  std::string bytes;
};

std::vector<RawEntry> raw_entries(const std::string& pack_path) {
  const std::string pack = testing::read_file(pack_path);
  const std::string idx = pack_path.substr(0, pack_path.size() - 5) + ".idx";
  std::istringstream lines(testing::git("", {"show-index"}, testing::read_file(idx)).out);
  std::vector<std::tuple<uint64_t, std::string, std::string>> rows;
  for (std::string offset, id, crc; lines >> offset >> id >> crc;) {
    rows.emplace_back(std::stoull(offset), id, crc.substr(1, 8));  // "(1234abcd)"
  }
  std::sort(rows.begin(), rows.end());
  std::vector<RawEntry> out;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& [offset, id, crc] = rows[i];
    const uint64_t end = i + 1 < rows.size() ? std::get<0>(rows[i + 1]) : pack.size() - 20;
    out.push_back({*git::ObjectId::from_hex(id),
                   static_cast<uint32_t>(std::stoul(crc, nullptr, 16)),
                   pack.substr(offset, end - offset)});
  }
  return out;
}

// An entry encoded ahead through a deflater that went through the same streams as the writer's
// has the very bytes that writing the object in place gives it, for every kind and size, several
// input steps too.
TEST(PackWriterTest, EncodedEntryHasTheWrittenBytes) {
  testing::TempDir dir;
  std::vector<Obj> objects = sample_objects();
  objects.push_back({ObjectKind::kBlob, random_bytes(3 << 20, 7)});
  PackWriter writer(dir / "reference", std::nullopt);
  for (const Obj& o : objects) ASSERT_TRUE(writer.write_object_from_slice(o.kind, o.body));
  auto packs = std::move(writer).finish();
  ASSERT_TRUE(packs.has_value());
  const std::vector<RawEntry> entries = raw_entries(packs->front());
  ASSERT_EQ(entries.size(), objects.size());
  git::Deflater deflater;
  std::string encoded;
  for (size_t i = 0; i < objects.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(PackWriter::encode_entry(objects[i].kind, objects[i].body, deflater, encoded));
    EXPECT_TRUE(encoded == entries[i].bytes);
  }
}

// A pack whose entry count was announced is streamed into its checksum instead of read back; it
// must come out byte for byte as the same entries written without an announcement, whatever the
// announcement, a roll-over or a rejected entry does to the count. Entries above the streaming
// buffer's size go straight through. The SHA-256 asked for beside the checksum is the file's, and
// there only when the pack was written as one stream (else the caller reads the file).
TEST(PackWriterTest, AnnouncedCountWritesTheSamePack) {
  testing::TempDir dir;
  std::vector<Obj> objects = sample_objects();
  objects.push_back({ObjectKind::kBlob, random_bytes(3 << 20, 7)});  // larger than the buffer
  std::vector<std::string> reference;
  for (std::optional<uint64_t> split : {std::optional<uint64_t>(), std::optional<uint64_t>(1)}) {
    PackWriter writer(dir / "reference", split);
    for (const Obj& o : objects) ASSERT_TRUE(writer.write_object_from_slice(o.kind, o.body));
    auto packs = std::move(writer).finish();
    ASSERT_TRUE(packs.has_value());
    if (!split) reference = *packs;
  }
  ASSERT_EQ(reference.size(), 1u);
  const std::vector<RawEntry> entries = raw_entries(reference[0]);
  ASSERT_EQ(entries.size(), objects.size());
  const auto name_of = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };

  const uint32_t n = static_cast<uint32_t>(objects.size());
  enum class How { kWrite, kCopy, kCopyAfterBadCrc, kWriteWithRejection };
  const struct {
    const char* name;
    How how;
    std::optional<uint32_t> announced;
    std::optional<uint64_t> split;
    bool streamed;  // the (first) pack's SHA-256 comes with it
  } cases[] = {
      {"written, exact count", How::kWrite, n, std::nullopt, true},
      {"copied from memory, exact count", How::kCopy, n, std::nullopt, true},
      {"copied from memory, no announcement", How::kCopy, std::nullopt, std::nullopt, false},
      {"too many announced", How::kCopy, n + 3, std::nullopt, false},
      {"too few announced", How::kCopy, n - 2, std::nullopt, false},
      {"a refused copy in between", How::kCopyAfterBadCrc, n, std::nullopt, true},
      {"an entry rolled back", How::kWriteWithRejection, n, std::nullopt, false},
      {"rolled over at every entry", How::kWrite, 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir / ("out-" + std::to_string(&c - cases));
    PackWriter writer(out, c.split);
    if (c.announced) writer.announce_entry_count(*c.announced);
    writer.stream_file_sha256();
    for (size_t i = 0; i < objects.size(); ++i) {
      const RawEntry& e = entries[i];
      const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(e.bytes.data()),
                                           e.bytes.size());
      switch (c.how) {
        case How::kWrite:
          ASSERT_TRUE(writer.write_object_from_slice(objects[i].kind, objects[i].body));
          break;
        case How::kCopyAfterBadCrc: {
          auto refused = writer.copy_entry_from_slice(e.id, bytes, e.crc ^ 1);
          ASSERT_FALSE(refused.has_value());
          EXPECT_TRUE(refused.error().message().starts_with("CRC32 mismatch for "))
              << refused.error().message();
          EXPECT_FALSE(writer.poisoned());
          [[fallthrough]];
        }
        case How::kCopy: {
          auto copied = writer.copy_entry_from_slice(e.id, bytes, e.crc);
          ASSERT_TRUE(copied.has_value()) << copied.error().message();
          break;
        }
        case How::kWriteWithRejection: {
          StringSource longer(objects[i].body + "more");
          auto rejected =
              writer.write_object_or_reject(objects[i].kind, objects[i].body.size(), longer);
          ASSERT_TRUE(rejected.has_value() && !rejected->has_value());
          ASSERT_TRUE(writer.write_object_from_slice(objects[i].kind, objects[i].body));
          break;
        }
      }
    }
    auto finished = std::move(writer).finish_packs();
    ASSERT_TRUE(finished.has_value()) << finished.error().message();
    std::vector<std::string> paths;
    for (const PackWriter::PackWriterOutput& p : *finished) {
      SCOPED_TRACE(p.pack_path);
      paths.push_back(p.pack_path);
      const std::string bytes = testing::read_file(p.pack_path);
      EXPECT_EQ(p.size, bytes.size());
      EXPECT_EQ(p.sha256.has_value(), c.streamed && paths.size() == 1);
      if (p.sha256) {
        EXPECT_EQ(git::sha256_hex(*p.sha256),
                  testing::run({"sha256sum", p.pack_path}).out.substr(0, 64));
      }
    }
    if (c.split) {
      ASSERT_EQ(paths.size(), objects.size());
      for (const std::string& p : paths) expect_git_accepts(dir, p, 1);
      continue;
    }
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(name_of(paths.front()), name_of(reference[0]));
    EXPECT_EQ(testing::read_file(paths.front()), testing::read_file(reference[0]));
    expect_git_accepts(dir, paths.front(), objects.size());
  }
}

}  // namespace
}  // namespace vorlan::storage
