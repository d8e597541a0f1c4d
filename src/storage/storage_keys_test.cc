/*
 * Checks the two path keys in two ways: against a separate Python computation, and against names
 * written out by hand. The first test sends its paths to one python3 process and compares the
 * answers in order, so it needs that program on the machine. The second shows the cleaning rules
 * and the shape of the keys without it, which helps to tell a wrong rule from a wrong hash.
 */
#include "src/storage/storage_keys.h"

#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace vorlan::storage {
namespace {

// An independent computation of both keys in Python: a generic SipHash-c-d (checked against the
// published SipHash-2-4 vector first), hashlib's SHA-256 and the uuid module's formatting.
constexpr std::string_view kReference = R"PY(
import hashlib, sys, uuid
M = (1 << 64) - 1
def rotl(x, b): return ((x << b) | (x >> (64 - b))) & M
def sip(data, k0=0, k1=0, c=1, d=3):
    v = [k0 ^ 0x736f6d6570736575, k1 ^ 0x646f72616e646f6d,
         k0 ^ 0x6c7967656e657261, k1 ^ 0x7465646279746573]
    def rnd():
        v[0] = (v[0] + v[1]) & M; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32)
        v[2] = (v[2] + v[3]) & M; v[3] = rotl(v[3], 16); v[3] ^= v[2]
        v[0] = (v[0] + v[3]) & M; v[3] = rotl(v[3], 21); v[3] ^= v[0]
        v[2] = (v[2] + v[1]) & M; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32)
    tail = len(data) % 8
    blocks = [int.from_bytes(data[i:i + 8], 'little') for i in range(0, len(data) - tail, 8)]
    blocks.append(int.from_bytes(data[len(data) - tail:], 'little') | ((len(data) & 0xff) << 56))
    for m in blocks:
        v[3] ^= m
        for _ in range(c): rnd()
        v[0] ^= m
    v[2] ^= 0xff
    for _ in range(d): rnd()
    return v[0] ^ v[1] ^ v[2] ^ v[3]
assert sip(bytes(range(15)), 0x0706050403020100, 0x0f0e0d0c0b0a0908, 2, 4) == 0xa129ca6149be45e5
for line in sys.stdin.buffer.read().split(b'\n')[:-1]:
    path = bytes.fromhex(line.decode())
    d = bytearray(hashlib.sha256(b'codebase-snapshot:' + path).digest()[:16])
    d[6] = (d[6] & 0x0f) | 0x80
    d[8] = (d[8] & 0x3f) | 0x80
    text = path.decode('utf-8', 'replace').encode()
    last = path.rsplit(b'/', 1)[-1].decode('utf-8', 'replace')
    name = ''.join(ch if (ch.isascii() and (ch.isalnum() or ch == '-')) else '_' for ch in last)
    name = name[:32].strip('_') or 'root'
    h = sip(len(text).to_bytes(8, 'little') + text)
    print(str(uuid.UUID(bytes=bytes(d))), name + '-' + format(h, '016x')[:8])
)PY";

TEST(StorageKeysTest, MatchPythonReference) {
  // The literal with invalid bytes is split because "b" is a hexadecimal digit: written in one
  // piece, the escape \xfe would run on into "bytes".
  const std::string paths[] = {
      "/home/u/.claude",
      "/home/u/my project",
      "/srv/___",
      "/w/" + std::string(40, 'q'),
      "/",
      "/home/u/caf\xc3\xa9-app",
      "/home/u/bad\xff\xfe"
      "bytes",
      "/a/B-1.2_x",
      "/a/" + std::string(30, '_') + "abcdef",  // the cut comes before the trim
  };
  // Paths travel as hexadecimal, one to a line, so that bytes which are not valid UTF-8 reach
  // Python unchanged.
  std::string input;
  for (const std::string& p : paths) {
    for (unsigned char c : p) {
      static constexpr char kHex[] = "0123456789abcdef";
      input += kHex[c >> 4];
      input += kHex[c & 15];
    }
    // The last path needs its newline too: the script splits at newlines and drops the final
    // piece, which would otherwise be a path.
    input += '\n';
  }
  auto py = testing::run({"python3", "-c", std::string(kReference)}, input);
  ASSERT_EQ(py.status, 0) << py.err;
  std::istringstream lines(py.out);
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    std::string want_store, want_root;
    // Splitting at white space is enough, since a UUID has none and the cleaned name turns spaces
    // into "_". A missing answer stops the test here.
    ASSERT_TRUE(lines >> want_store >> want_root);
    EXPECT_EQ(store_key(p), want_store);
    EXPECT_EQ(shared_root_key(p), want_root);
  }
}

// The cleaning rules on their own, readable without the reference.
TEST(StorageKeysTest, NamePartOfRootKey) {
  // In the last case "é" becomes a single "_" at the end, which is then trimmed, so only "caf"
  // remains.
  const struct {
    std::string path, name;
  } cases[] = {
      {"/home/u/my project", "my_project"},
      {"/srv/___", "root"},
      {"/", "root"},
      {"/w/" + std::string(40, 'q'), std::string(32, 'q')},
      {"/home/u/.claude", "claude"},
      {"/home/u/caf\xc3\xa9", "caf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string key = shared_root_key(c.path);
    // The hyphen and the eight digits take the last 9 characters, and the subtractions below would
    // wrap round on a shorter key. For "my_project" the key has 19 characters, of which the first
    // 10 are the name.
    ASSERT_GE(key.size(), 9u);
    EXPECT_EQ(key.substr(0, key.size() - 9), c.name);
    EXPECT_EQ(key[key.size() - 9], '-');
    EXPECT_EQ(key.substr(key.size() - 8).find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  std::string store = store_key("/home/u/.claude");
  EXPECT_EQ(store.size(), 36u);
  // Groups of 8 and 4 digits with their hyphens put the version digit at index 14, and another 4
  // digits and a hyphen put the variant digit at 19. The variant fixes only the top two bits, so
  // that digit may be 8, 9, a or b.
  EXPECT_EQ(store[14], '8');
  EXPECT_NE(std::string("89ab").find(store[19]), std::string::npos);
}

}  // namespace
}  // namespace vorlan::storage
