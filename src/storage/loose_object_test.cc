/*
 * Tests the loose-object functions and LooseReader on real files: objects that git wrote, corrupt
 * ones built by hand, and pipes, links and directories put where an object belongs. In the reading
 * tests an object goes through both the whole read and the streaming read, whose error texts
 * differ, so the tables of bad files hold one expectation for each. The helpers compress raw
 * header-plus-body bytes, drain a reader to its end and make repeatable noise. The last tests
 * compare listings with what lies on disk.
 */
#include "src/storage/loose_object.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/storage/loose_reader.h"
#include "src/storage/pack_writer.h"
#include "src/storage/shadow_objects.h"
#include "tests/support/bounded_run.h"
#include "tests/support/testing.h"

namespace vorlan::storage {
namespace {

using git::ObjectId;
using git::ObjectKind;

std::string deflate(std::string_view raw) {
  // compress2 wants room for the worst case up front and writes the number of bytes it used back
  // into len. Without the resize below, the unused zero bytes would follow the stream and a sound
  // object would look like one with trailing data.
  uLongf len = compressBound(raw.size());
  std::string out(len, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &len,
                      reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 6),
            Z_OK);
  out.resize(len);
  return out;
}

// Streams a whole body out of a LooseReader with an awkward small destination.
Result<std::string, base::IoError> drain(LooseReader& reader) {
  std::string body;
  // Larger than the reader's 512-byte prefix and far smaller than its input buffer, so a long body
  // takes both paths of read. For the 300 KiB blob, "blob 307200" and its NUL take 12 bytes: the
  // first read gives at most 500 bytes, and later ones inflate straight into buf.
  uint8_t buf[1000];
  for (;;) {
    size_t n = VORLAN_TRY(reader.read(buf));
    if (n == 0) return body;
    body.append(reinterpret_cast<char*>(buf), n);
  }
}

std::string pseudo_random(size_t n) {
  std::string s(n, '\0');
  // The fixed seed gives the same bytes on each run. The uint32_t arithmetic wraps modulo 2^32 by
  // definition, and the top byte is used because the low bits of such a generator repeat after
  // short cycles, which deflate could compress.
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST(LooseObjectTest, PathIsLowerCaseFanOut) {
  // Upper-case digits go in, yet the path must be lower-case; the zero first byte must still give
  // a two-digit directory, 00.
  auto oid = ObjectId::from_hex("00ABCDEF0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(oid);
  EXPECT_EQ(loose_object_path("/o", *oid), "/o/00/abcdef0123456789abcdef0123456789abcdef");
}

// Both readers give back exactly what git wrote, for every kind and a spread of sizes, reusing
// one inflater and one buffer throughout.
TEST(LooseObjectTest, ReadsWhatGitWrote) {
  testing::TempDir dir;
  testing::git(dir.path(), {"init", "-q", "--bare", "repo.git"});
  const std::string objects = dir / "repo.git/objects";
  const struct {
    std::string_view name;
    ObjectKind kind;
    std::string body;
  } cases[] = {
      {"empty blob", ObjectKind::kBlob, ""},
      {"text", ObjectKind::kBlob, "hello\n"},
      {"incompressible 300 KiB", ObjectKind::kBlob, pseudo_random(300 * 1024)},
      {"4 MiB of one byte", ObjectKind::kBlob, std::string(4 << 20, 'a')},
      {"commit", ObjectKind::kCommit, "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\n\nm\n"},
  };
  git::Inflater inflater;
  std::vector<uint8_t> buf;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string kind(git::kind_name(c.kind));
    // The commit body in the table has no author or committer line; --literally makes git store it
    // as it stands.
    auto r = testing::git(dir / "repo.git",
                          {"hash-object", "-w", "--stdin", "--literally", "-t", kind}, c.body);
    auto oid = ObjectId::from_hex(r.out.substr(0, 40));
    ASSERT_TRUE(oid);
    ASSERT_TRUE(loose_object_exists(objects, *oid));

    auto got = read_loose_object(objects, *oid, buf, inflater);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, c.kind);
    EXPECT_TRUE(std::string_view(reinterpret_cast<char*>(buf.data()), buf.size()) == c.body);
    // Starts non-empty so that the read has to drop the old text. For the empty blob there are no
    // new bytes to cover it, so leftovers would show.
    std::string text = "old contents";
    ASSERT_TRUE(read_loose_object(objects, *oid, text, inflater).has_value());
    EXPECT_TRUE(text == c.body);

    auto opened = LooseReader::open(loose_object_path(objects, *oid));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    ASSERT_TRUE(opened->has_value());
    EXPECT_EQ((*opened)->kind, c.kind);
    EXPECT_EQ((*opened)->size, c.body.size());
    auto body = drain((*opened)->reader);
    ASSERT_TRUE(body.has_value()) << body.error().message();
    EXPECT_TRUE(*body == c.body);
  }
  auto absent = ObjectId::from_hex("1111111111111111111111111111111111111111");
  EXPECT_FALSE(loose_object_exists(objects, *absent));
  // Absence is a success that holds no kind, so the outer result is checked first and the optional
  // inside it second.
  auto missing = read_loose_object(objects, *absent, buf, inflater);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  auto not_opened = LooseReader::open(loose_object_path(objects, *absent));
  ASSERT_TRUE(not_opened.has_value());
  EXPECT_FALSE(not_opened->has_value());
}

// A loose object is untrusted: it must end exactly where its header says, and a hostile size
// must not make the reader allocate what the file cannot hold.
TEST(LooseObjectTest, RefusesCorruptObjects) {
  testing::TempDir dir;
  const std::string objects = dir.path();
  const ObjectId oid = *ObjectId::from_hex("2222222222222222222222222222222222222222");
  const std::string h = oid.hex();
  const std::string full = deflate(std::string("blob 5\0hello", 12));
  // The sums in the messages include the header. "blob 20" and its NUL are 8 bytes, so ten body
  // bytes make 18 where 8 + 20 = 28 are promised. Near 2^64, the 26 header bytes lift the promised
  // total to 18446744073709551641, more than uint64_t holds, so the expected text also shows that
  // the sum does not wrap. Dropping the last 4 bytes of a stream takes away only its checksum: the
  // whole body inflates, but the stream never closes.
  const struct {
    std::string_view name;
    std::string file;
    std::string whole_error;   // read_loose_object
    std::string stream_error;  // LooseReader: open, or else the read that ends the body
  } cases[] = {
      {"stream ends early", deflate(std::string("blob 20\0", 8) + "0123456789"),
       "loose object " + h + ": decompressed 18 bytes, expected 28", ""},
      {"stream runs on", deflate(std::string("blob 2\0", 7) + "0123456789"),
       "loose object " + h + ": decompressed 17 bytes, expected 9", ""},
      {"trailing data", full + "junk",
       "loose object " + h + ": 4 bytes of trailing data after the deflate stream",
       "trailing data after the loose object's deflate stream"},
      {"stream cut short", full.substr(0, full.size() - 4),
       "loose object " + h + ": deflate stream is truncated", "corrupt deflate stream"},
      {"hostile size", deflate(std::string("blob 99999999999999999\0", 23) + "abc"),
       "loose object " + h + ": decompressed 26 bytes, expected 100000000000000022", ""},
      {"size near 2^64", deflate(std::string("blob 18446744073709551615\0", 26) + "abc"),
       "loose object " + h + ": decompressed 29 bytes, expected 18446744073709551641", ""},
      {"unknown kind", deflate(std::string("blub 1\0x", 8)),
       "bad loose object header for " + h + ": loose object header names no known object kind",
       "corrupt loose object: failed to parse loose object header: loose object header names no "
       "known object kind"},
      {"not zlib", "plain text, not a zlib stream",
       "inflate header error for loose object " + h + ": incorrect header check",
       "corrupt loose object: failed to decompress loose object header: incorrect header check"},
      {"empty file", "", "loose object " + h + ": header too large for inflate buffer",
       "corrupt loose object: loose object file is empty"},
  };
  git::Inflater inflater;
  std::vector<uint8_t> buf;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(loose_object_path(objects, oid), c.file);
    auto whole = read_loose_object(objects, oid, buf, inflater);
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error().message(), c.whole_error);
    EXPECT_STREQ(whole.error().variant_name(), "LooseObject");

    auto opened = LooseReader::open(loose_object_path(objects, oid));
    // An unknown kind, bytes that are not zlib and an empty file fail in open, which needs the
    // header. That leaves no reader to drain or to hand to a pack.
    if (!opened.has_value()) {
      EXPECT_EQ(opened.error().message(), c.stream_error);
      continue;
    }
    ASSERT_TRUE(opened->has_value());
    auto body = drain((*opened)->reader);
    // These streams close properly but carry a body of another length than declared, such as 10
    // bytes for 20.
    if (c.stream_error.empty()) {
      // The length is the consumer's to check against the declared size.
      ASSERT_TRUE(body.has_value()) << body.error().message();
      EXPECT_NE(body->size(), (*opened)->size);
    } else {
      ASSERT_FALSE(body.has_value());
      EXPECT_EQ(body.error().message(), c.stream_error);
    }
    // Moved into a pack (as start-up moves loose blobs), no such object is ever stored.
    auto again = LooseReader::open(loose_object_path(objects, oid));
    // Opened afresh because the first reader is used up. With trailing data or a cut-short stream,
    // all five declared bytes arrive intact and only the next read fails, so the writer can refuse
    // these only by reading on past the declared size.
    ASSERT_TRUE(again.has_value() && again->has_value());
    testing::TempDir pack_dir;
    PackWriter writer(pack_dir.path(), std::nullopt);
    auto stored = writer.write_object_from_reader((*again)->kind, (*again)->size, (*again)->reader);
    EXPECT_FALSE(stored.has_value());
    EXPECT_TRUE(writer.poisoned());
  }
}

// Files that another program can plant in an object directory: none makes a reader wait for a
// writer, read gigabytes or allocate them; each ends at once with an error. The shadow
// repository's own lookup reads loose files without asking whether they exist first.
TEST(LooseObjectTest, PlantedFilesEndAtOnceInLittleMemory) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  testing::TempDir dir;
  const std::string objects = dir.path();
  const ObjectId oid = *ObjectId::from_hex("3333333333333333333333333333333333333333");
  const std::string path = loose_object_path(objects, oid);
  const std::string h = oid.hex();
  const std::string hello = deflate(std::string("blob 5\0hello", 12));
  const struct {
    std::string_view name;
    // Runs once the path has been cleared. A failed ASSERT inside returns from the lambda alone,
    // so the loop still goes on to the reads.
    std::function<void()> plant;
    std::string whole_error;   // read_loose_object and the shadow repository's lookup
    std::string stream_error;  // LooseReader: open, or else draining the body
  } cases[] = {
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }, "not a regular file",
       "not a regular file"},
      {"link to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
       "not a regular file", "not a regular file"},
      {"valid object, then a 4 GiB hole",
       [&] {
         // truncate lengthens the file with a hole that reads as zeros and needs almost no disk
         // space. The header promises 7 + 5 = 12 bytes, so the whole read can refuse by size
         // alone; the streaming read meets the zeros after the closed stream in its first buffer.
         testing::write_file(path, hello);
         ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(4 * kGiB)), 0);
       },
       "loose object " + h + ": 4294967296 bytes on disk are more than a stream of 12 bytes takes",
       "trailing data after the loose object's deflate stream"},
      {"directory", [&] { testing::make_dirs(path); }, "not a regular file", "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // mkfifo and symlink fail on an existing path, so the previous entry is removed first: unlink
    // takes a file, pipe or link, rmdir a directory, and the call that does not fit simply fails.
    testing::make_dirs(objects + "/" + h.substr(0, 2));
    ::unlink(path.c_str());
    ::rmdir(path.c_str());
    c.plant();
    const testing::BoundedRun run = testing::run_bounded([&] {
      git::Inflater inflater;
      std::vector<uint8_t> buf;
      auto whole = read_loose_object(objects, oid, buf, inflater);
      ShadowObjects shadow(objects);
      auto found = shadow.find(oid);
      std::string stream = "opened";
      // A failure of either open or the drain ends up in stream, which stays "opened" only if both
      // succeed; no case expects that.
      if (auto opened = LooseReader::open(path); !opened) {
        stream = opened.error().message();
      } else if (auto body = drain((*opened)->reader); !body) {
        stream = body.error().message();
      }
      // Three outcomes travel back in one string, a line each; the split below relies on the first
      // two messages holding no newline.
      return (whole ? std::string("read") : whole.error().message()) + "\n" +
             (found ? std::string("found") : found.error().message()) + "\n" + stream;
    });
    ASSERT_TRUE(run.ended) << run.outcome;
    const std::string whole = run.outcome.substr(0, run.outcome.find('\n'));
    const std::string rest = run.outcome.substr(whole.size() + 1);
    const std::string found = rest.substr(0, rest.find('\n'));
    const std::string stream = rest.substr(found.size() + 1);
    EXPECT_NE(whole.find(c.whole_error), std::string::npos) << whole;
    EXPECT_NE(found.find(c.whole_error), std::string::npos) << found;
    EXPECT_NE(stream.find(c.stream_error), std::string::npos) << stream;
    // The limit, 2^25, leaves ample room for the 128 KiB input buffer but is far below the 4 GiB
    // of the planted hole.
    EXPECT_LT(run.peak_growth, uint64_t{32} << 20);
  }
}

TEST(LooseObjectTest, EnumerateTakesOnlyLooseObjectFiles) {
  testing::TempDir dir;
  const std::string o = dir.path();
  const std::string a = "0123456789abcdef0123456789abcdef012345";  // 38 digits
  testing::write_file(o + "/ab/" + a, "x");
  testing::write_file(o + "/cd/" + a, "yy");
  testing::write_file(o + "/AB/" + a, "upper-case fan-out");
  testing::write_file(o + "/ab/" + a + "6", "39 characters");
  testing::write_file(o + "/ab/0123456789ABCDEF0123456789abcdef012345", "upper-case digit");
  testing::write_file(o + "/pack/pack-x.pack", "");
  testing::write_file(o + "/info/packs", "");
  testing::make_dirs(o + "/ef/" + a);  // a directory where a file belongs
  // Both the name and the target are valid, so only its being a link can keep this entry out.
  ASSERT_EQ(::symlink((o + "/ab/" + a).c_str(), (o + "/cd/" + std::string(38, 'e')).c_str()), 0);

  auto found = enumerate_loose_objects(o);
  // Listing order is up to the file system; sorting by path puts ab before cd, which the indexes
  // below rely on.
  std::sort(found.begin(), found.end(),
            [](const LooseObject& x, const LooseObject& y) { return x.path < y.path; });
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].path, o + "/ab/" + a);
  EXPECT_EQ(found[0].oid.hex(), "ab" + a);
  EXPECT_EQ(found[0].size, 1u);
  EXPECT_EQ(found[1].oid.hex(), "cd" + a);
  EXPECT_EQ(found[1].size, 2u);
  EXPECT_TRUE(enumerate_loose_objects(o + "/missing").empty());
}

// The listing finds exactly the ids that the status call finds: regular files and links to them,
// named in lower-case hex, and nothing else.
TEST(LooseObjectTest, ListedIdsAreThoseTheStatusCallFinds) {
  testing::TempDir dir;
  const std::string o = dir.path();
  const std::string a = "0123456789abcdef0123456789abcdef012345";  // 38 digits
  testing::write_file(o + "/ab/" + a, "x");
  testing::write_file(o + "/AB/" + a, "upper-case fan-out");
  testing::write_file(o + "/ab/" + a + "6", "39 characters");
  testing::write_file(o + "/ab/0123456789ABCDEF0123456789abcdef012345", "upper-case digit");
  testing::make_dirs(o + "/ef/" + a);  // a directory where a file belongs
  testing::make_dirs(o + "/cd");
  // This link reaches a regular file and so counts here, unlike in enumerate_loose_objects; the
  // next one leads nowhere and must be left out.
  ASSERT_EQ(::symlink((o + "/ab/" + a).c_str(), (o + "/cd/" + std::string(38, 'e')).c_str()), 0);
  ASSERT_EQ(::symlink((o + "/nowhere").c_str(), (o + "/cd/" + std::string(38, 'f')).c_str()), 0);

  const std::unordered_set<git::ObjectId> ids = loose_object_ids(o);
  std::vector<std::string> listed;
  for (const git::ObjectId& id : ids) listed.push_back(id.hex());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"ab" + a, "cd" + std::string(38, 'e')}));
  // Besides the two listed ids, this asks about a dangling link, a directory and a name with no
  // entry, so both answers are compared.
  for (const std::string& hex :
       {"ab" + a, "cd" + std::string(38, 'e'), "cd" + std::string(38, 'f'), "ef" + a, "cd" + a}) {
    const git::ObjectId id = *git::ObjectId::from_hex(hex);
    EXPECT_EQ(ids.contains(id), loose_object_exists(o, id)) << hex;
  }
  EXPECT_TRUE(loose_object_ids(o + "/missing").empty());
}

}  // namespace
}  // namespace vorlan::storage
