/*
 * Runs the store on real files in temporary directories and judges it by what is on disk
 * afterwards: bytes, inodes, directory listings and locks. Because a temporary file's name is
 * random and gone once persist returns, a helper watches the directory with inotify to learn it.
 * One table of file names serves both the persisting and the clean-up test. A locked store must be
 * destroyed before the same directory is locked again, since the second open would wait for the
 * first.
 */
#include "src/server/codebase_uuid_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/server/uuid_v4.h"
#include "tests/support/testing.h"

namespace vorlan::server {
namespace {

using testing::TempDir;

// Two different canonical version 4 UUIDs, because a file that names one UUID twice is refused
// when it is read.
constexpr std::string_view kU1 = "0b3e5a52-3c4d-4f51-9a2b-8d7c6e5f4a31";
constexpr std::string_view kU2 = "9f86d081-884c-4d63-a9f1-0b2c3d4e5f60";

// Sorted, since readdir promises no order and the callers compare whole lists. A directory that
// cannot be opened gives the same empty list as an empty one.
std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The names of the files created in `dir` while `action` runs, in order. The kernel queues each
// event as the file is created, so all of them are there once `action` returns.
std::vector<std::string> created_in(const std::string& dir, const std::function<void()>& action) {
  // Non-blocking, so that the read loop ends once the queue is drained instead of waiting for
  // another event.
  base::UniqueFd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  EXPECT_GE(fd.get(), 0);
  EXPECT_GE(inotify_add_watch(fd.get(), dir.c_str(), IN_CREATE), 0);
  action();
  std::vector<std::string> names;
  // The events are read in place through a cast, so the buffer needs their alignment.
  alignas(inotify_event) char buffer[1 << 16];
  ssize_t n;
  while ((n = read(fd.get(), buffer, sizeof buffer)) > 0) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      names.emplace_back(event->name);
      // `len` counts the NUL padding after the name as well, so the step to the next event must
      // use it and not the length of the name.
      at += sizeof(inotify_event) + event->len;
    }
  }
  return names;
}

// The name of the temporary file through which `store` writes: a persist is watched.
std::string temporary_name_of(CodebaseUuidStore& store, const std::string& dir) {
  const std::vector<std::string> created =
      created_in(dir, [&] { EXPECT_TRUE(store.persist().has_value()); });
  // Creating the temporary file gives one IN_CREATE event. The rename over the state file is
  // reported as a move, which is not watched, so it adds no second name.
  EXPECT_EQ(created.size(), 1u);
  return created.empty() ? "" : created.front();
}

// State file names near and past the length at which ".<name>.<UUID>.tmp" stops fitting in a
// file name (213 bytes), also when the name is shown with replacement characters.
const struct {
  // Traced in place of the name, which may be 255 bytes long or not valid UTF-8.
  std::string_view label;
  std::string name;
} kNames[] = {
    {"short", "state.json"},
    {"213 bytes", std::string(208, 'n') + ".json"},
    {"214 bytes", std::string(209, 'n') + ".json"},
    {"240 bytes", std::string(235, 'n') + ".json"},
    {"255 bytes", std::string(250, 'n') + ".json"},
    {"240 bytes of two-byte characters",
     [] {
       // 120 characters of two bytes make 240 bytes. The cut at 128 bytes falls after the 64th
       // character, so none is split.
       std::string name;
       for (int i = 0; i < 120; ++i) name += "\xc3\xa9";
       return name;
     }()},
    {"80 invalid bytes, 240 as shown", std::string(80, '\xff')},
};

// Tells a replaced file from an untouched one even when the content is equal. If stat fails, the
// test is marked failed and the result is 0.
ino_t inode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Opening creates the missing directories, each made durable through the directory above it,
// and creates no file; persisting an empty store writes the four-line layout.
TEST(CodebaseUuidStoreTest, CreatesDirectoriesAndWritesNothingUntilPersist) {
  TempDir tmp;
  const std::string path = tmp / "a/b/state.json";
  std::vector<std::string> synced;
  auto store = CodebaseUuidStore::open(path, false, [&](const std::string& dir) {
    synced.push_back(dir);
    return sync_directory(dir);
  });
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE(store->mappings().empty());
  // Creating "a" is made durable by syncing the temporary directory, and creating "b" by syncing
  // "a". "b" itself holds nothing yet and is not synced.
  EXPECT_EQ(synced, (std::vector<std::string>{tmp.path(), tmp / "a"}));
  EXPECT_TRUE(list_dir(tmp / "a/b").empty());

  // The levels now exist, so mkdir reports EEXIST for them and this open has no created level
  // whose parent needs a sync.
  synced.clear();
  ASSERT_TRUE(CodebaseUuidStore::open(path, false, [&](const std::string& dir) {
                synced.push_back(dir);
                return sync_directory(dir);
              }).has_value());
  EXPECT_TRUE(synced.empty()) << "nothing created, nothing synced";

  // persist calls the callback that the store kept, which still refers to `synced`; that vector is
  // declared before the store and so outlives it.
  ASSERT_TRUE(store->persist().has_value());
  EXPECT_EQ(testing::read_file(path), "{\n  \"version\": 1,\n  \"mappings\": []\n}\n");
  EXPECT_EQ(list_dir(tmp / "a/b"), std::vector<std::string>{"state.json"});
}

// The layout equals Python's json.dumps(indent=2, ensure_ascii=False) plus a line feed, with
// mappings in key order whatever order they were added in.
TEST(CodebaseUuidStoreTest, LayoutMatchesPython) {
  TempDir tmp;
  const std::string path = tmp / "state.json";
  auto store = CodebaseUuidStore::open(path);
  ASSERT_TRUE(store.has_value());
  // Holds the characters on which JSON writers could differ: quote, backslash, slash, control
  // characters with a short escape and without one, DEL, which both writers leave as it is, and
  // characters of two and three bytes.
  const std::string odd = "q\"b\\s/t\tn\nr\rb\bf\f\x01\x1f\x7f \xc3\xa9\xe2\x82\xac";
  // Added out of key order on purpose. Keys compare by auth id, then path, then kind as a number,
  // so kind 2 comes before kind 11, which an order by text would reverse.
  store->insert({"user-b", "/w/x", 1}, {std::string(kU1), 1});
  store->insert({"user-a", "/w/" + odd, 11}, {std::string(kU2), 3});
  store->insert({"user-a", "/w/" + odd, 2}, {random_uuid_v4(), 3});
  store->insert({"user-a", "/w", 0}, {random_uuid_v4(), 2});
  ASSERT_TRUE(store->persist().has_value());

  std::string script =
      "import json,sys\n"
      "m=[]\n";
  for (const auto& [key, entry] : store->mappings()) {
    // The texts reach the script as hexadecimal digits, so that no quote, backslash or line feed
    // in them has to be escaped for Python source.
    auto hex = [](std::string_view s) {
      std::string out;
      for (unsigned char c : s) out += fmt::format("{:02x}", c);
      return out;
    };
    script += fmt::format(
        "m.append({{'codebaseUuid':'{}','authId':bytes.fromhex('{}').decode(),"
        "'path':bytes.fromhex('{}').decode(),'kind':{},'environment':{}}})\n",
        entry.codebase_uuid, hex(key.auth_id), hex(key.path), key.kind, entry.environment);
  }
  // Writes encoded bytes to the underlying buffer, so that the locale's encoding cannot change the
  // text being compared.
  script +=
      "sys.stdout.buffer.write((json.dumps({'version':1,'mappings':m},indent=2,"
      "ensure_ascii=False)+'\\n').encode())\n";
  testing::RunResult python = testing::run({"python3", "-c", script});
  ASSERT_EQ(python.status, 0) << python.err;
  EXPECT_EQ(testing::read_file(path), python.out);
  // The script lists the mappings in the store's own order, so the comparison above cannot reveal
  // a wrong one. Here "user-a" must precede "user-b", and "/w" the longer paths that begin with
  // it.
  EXPECT_EQ(store->mappings().begin()->first, (CodebaseKey{"user-a", "/w", 0}));

  // Read back: the same store, written back byte for byte.
  auto again = CodebaseUuidStore::open(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->mappings(), store->mappings());
  EXPECT_EQ(CodebaseUuidStore::serialize(again->mappings()), python.out);
}

// Each text maps ("a", "/p", 2) to the same entry, by key or by array position. The last one adds
// a mapping that differs in auth id, whose UUID has 0 as the first digit of its fourth group,
// where random_uuid_v4 gives 8, 9, a or b: reading accepts that as well.
TEST(CodebaseUuidStoreTest, ReadsAnyLayoutOfTheSameContent) {
  const std::string u1(kU1);
  const std::string accepted[] = {
      // array forms, other key orders, whitespace, kind 2, entries differing only in auth id
      " \t\r\n[1, [[\"" + u1 + "\", \"a\", \"/p\", 2, 1]]] \n",
      R"({"mappings":[{"environment":1,"kind":2,"path":"/p","authId":"a","codebaseUuid":")" + u1 +
          R"("}],"version":1})",
      R"({"version":1,"mappings":[["00000000-0000-4000-0000-000000000000","b","/p",2,1],[")" + u1 +
          R"(","a","/p",2,1]]})",
  };
  TempDir tmp;
  const std::string path = tmp / "state.json";
  for (const std::string& text : accepted) {
    SCOPED_TRACE(text);
    testing::write_file(path, text);
    auto store = CodebaseUuidStore::open(path);
    ASSERT_TRUE(store.has_value());
    const CodebaseEntry* entry = store->get({"a", "/p", 2});
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(*entry, (CodebaseEntry{u1, 1}));
  }
}

// Content that is not exactly the format is corrupt, and the file is left as it is.
TEST(CodebaseUuidStoreTest, RefusesCorruptContent) {
  // The repeated-key case needs a second UUID: parse_state checks for a repeated UUID first, and
  // would otherwise stop there without reaching the key.
  const std::string u1(kU1), u2(kU2);
  // Builds a file with one mapping in array form. The default for `rest` is valid, so a case can
  // spoil one field alone; doubled braces are fmt's escape for single ones.
  auto one = [&](std::string_view uuid, std::string_view rest = R"("a","/p",1,1)") {
    return fmt::format(R"({{"version":1,"mappings":[["{}",{}]]}})", uuid, rest);
  };
  // Some numbers would slip through if they were narrowed before the range check: 4294967297 is
  // 2^32 + 1 and would become version 1, kind 300 would become 44, and environment 256 would
  // become 0.
  const struct {
    std::string_view name;
    // A std::string rather than a C string, so that the bytes from the NUL onwards are part of the
    // text.
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"whitespace", " \n\t "},
      {"not JSON", "{"},
      {"trailing text", R"({"version":1,"mappings":[]} x)"},
      {"NUL and text after the value", std::string(R"({"version":1,"mappings":[]})") + '\0' + "x"},
      {"NUL alone after the value", std::string(R"({"version":1,"mappings":[]})") + '\0'},
      {"version 2", R"({"version":2,"mappings":[]})"},
      {"version 1.0", R"({"version":1.0,"mappings":[]})"},
      {"version -1", R"({"version":-1,"mappings":[]})"},
      {"version beyond 32 bits", R"({"version":4294967297,"mappings":[]})"},
      {"version as text", R"({"version":"1","mappings":[]})"},
      {"missing mappings", R"({"version":1})"},
      {"extra root key", R"({"version":1,"mappings":[],"x":0})"},
      {"repeated root key", R"({"version":1,"version":1,"mappings":[]})"},
      {"root array of three", R"([1,[],0])"},
      {"mappings not an array", R"({"version":1,"mappings":{}})"},
      {"extra mapping key", R"({"version":1,"mappings":[{"codebaseUuid":")" + u1 +
                                R"(","authId":"a","path":"/p","kind":1,"environment":1,"x":1}]})"},
      {"missing mapping key", R"({"version":1,"mappings":[{"codebaseUuid":")" + u1 +
                                  R"(","authId":"a","path":"/p","kind":1}]})"},
      {"repeated mapping key",
       R"({"version":1,"mappings":[{"codebaseUuid":")" + u1 +
           R"(","authId":"a","authId":"a","path":"/p","kind":1,"environment":1}]})"},
      {"mapping array of four", one(u1, R"("a","/p",1)")},
      {"kind 300", one(u1, R"("a","/p",300,1)")},
      {"kind -1", one(u1, R"("a","/p",-1,1)")},
      {"kind 1.5", one(u1, R"("a","/p",1.5,1)")},
      {"environment 256", one(u1, R"("a","/p",1,256)")},
      {"path not a string", one(u1, R"("a",7,1,1)")},
      {"invalid UTF-8", one(u1, "\"a\",\"/p\xff\",1,1")},
      {"lone surrogate", one(u1, R"("a","/p\ud800",1,1)")},
      {"version 1 UUID", one("0b3e5a52-3c4d-1f51-9a2b-8d7c6e5f4a31")},
      {"upper-case UUID", one("0B3E5A52-3C4D-4F51-9A2B-8D7C6E5F4A31")},
      {"braced UUID", one("{" + u1 + "}")},
      {"URN UUID", one("urn:uuid:" + u1)},
      {"UUID without hyphens", one("0b3e5a523c4d4f519a2b8d7c6e5f4a31")},
      {"repeated UUID",
       fmt::format(R"({{"version":1,"mappings":[["{0}","a","/p",1,1],["{0}","a","/q",1,1]]}})",
                   u1)},
      {"repeated key",
       fmt::format(R"({{"version":1,"mappings":[["{}","a","/p",1,1],["{}","a","/p",1,2]]}})", u1,
                   u2)},
  };
  TempDir tmp;
  const std::string path = tmp / "state.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(path, c.text);
    // Equal bytes alone would not rule out a rewrite with the same content; persist replaces the
    // file by a rename, which would change the inode.
    const ino_t before = inode(path);
    auto store = CodebaseUuidStore::open(path);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind, UuidStateErrorKind::kCorrupt);
    EXPECT_EQ(testing::read_file(path), c.text);
    EXPECT_EQ(inode(path), before);
  }
}

// Only a regular file within the bound is read; a link to one is followed. Neither a named pipe
// (no writer: opening must not wait) nor a device nor a file claiming more than the bound is read.
TEST(CodebaseUuidStoreTest, RefusesWhatIsNotARegularFileOrTooLarge) {
  const std::string valid = fmt::format(R"({{"version":1,"mappings":[["{}","a","/p",1,1]]}})", kU1);
  // Whitespace after the value is allowed, so the text stays valid at each size and only the bound
  // can refuse it. `size` must not be below the length of `valid`, or the subtraction wraps
  // around.
  auto padded = [&](uint64_t size) { return valid + std::string(size - valid.size(), ' '); };
  const struct {
    std::string_view name;
    // Returns void because ASSERT_EQ needs that of the function it is used in; a failed one leaves
    // the lambda, not the test.
    std::function<void(const std::string&)> make;
    bool accepted;
  } cases[] = {
      {"named pipe", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, false},
      {"link to /dev/zero",
       [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }, false},
      {"sparse 1 GiB file",
       [](const std::string& p) {
         // truncate needs an existing file. It then raises the size to 1 GiB without writing data,
         // well past the read bound of 4 * 16 = 64 MiB, so the claimed size alone must cause the
         // refusal.
         testing::write_file(p, "");
         ASSERT_EQ(truncate(p.c_str(), int64_t{1} << 30), 0);
       },
       false},
      {"valid JSON padded beyond the bound",
       [&](const std::string& p) { testing::write_file(p, padded(kMaxUuidStateReadBytes + 1)); },
       false},
      {"valid JSON padded to the bound",
       [&](const std::string& p) { testing::write_file(p, padded(kMaxUuidStateReadBytes)); }, true},
      // As an earlier version, writing without a bound, could leave it.
      {"valid JSON padded past the written bound",
       [&](const std::string& p) { testing::write_file(p, padded(kMaxUuidStateBytes + 1)); }, true},
      {"link to a regular state file",
       [&](const std::string& p) {
         testing::write_file(p + ".real", valid);
         ASSERT_EQ(symlink((p + ".real").c_str(), p.c_str()), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, as a pipe or link left at the path would make the next mkfifo
    // or symlink fail.
    TempDir tmp;
    const std::string path = tmp / "state.json";
    c.make(path);
    struct stat before {};
    // lstat looks at the link itself, so the comparison below also shows that a link was not
    // replaced by a regular file.
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    // With the lock, open also clears leftover temporaries, and that step too must leave what lies
    // at the path alone.
    auto store = CodebaseUuidStore::open(path, /*lock=*/true);
    if (c.accepted) {
      ASSERT_TRUE(store.has_value());
      EXPECT_EQ(store->mappings().size(), 1u);
    } else {
      ASSERT_FALSE(store.has_value());
      EXPECT_EQ(store.error().kind, UuidStateErrorKind::kCorrupt);
    }
    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(std::tie(after.st_mode, after.st_ino, after.st_size),
              std::tie(before.st_mode, before.st_ino, before.st_size));
  }
}

// A path that cannot be used is reported as kIo, apart from kCorrupt, which is kept for content or
// a kind of file that is no valid state.
TEST(CodebaseUuidStoreTest, IoFailures) {
  TempDir tmp;
  testing::write_file(tmp / "file", "x");
  // A regular file stands where a directory is needed. In the first path mkdir reports EEXIST and
  // the stat that follows finds no directory; in the second, mkdir of "deeper" below the file
  // fails.
  const std::string paths[] = {tmp / "file/state.json", tmp / "file/deeper/state.json"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    auto store = CodebaseUuidStore::open(path);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind, UuidStateErrorKind::kIo);
  }
  // "/" has no components and so no parent, which open finds out before it creates or reads
  // anything.
  auto root = CodebaseUuidStore::open("/");
  ASSERT_FALSE(root.has_value());
  ASSERT_EQ(root.error().kind, UuidStateErrorKind::kIo);
  EXPECT_EQ(root.error().io->message(), "UUID state path has no parent");
  EXPECT_EQ(root.error().io->kind(), base::IoErrorKind::kInvalidInput);

  // A state file that is a directory cannot be read.
  testing::make_dirs(tmp / "dir/state.json");
  auto dir = CodebaseUuidStore::open(tmp / "dir/state.json");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().kind, UuidStateErrorKind::kIo);
}

TEST(CodebaseUuidStoreTest, PersistReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  TempDir tmp;
  const std::string path = tmp / "state.json";
  auto store = CodebaseUuidStore::open(path);
  ASSERT_TRUE(store.has_value());
  store->insert({"a", "/p", 1}, {std::string(kU1), 1});
  ASSERT_TRUE(store->persist().has_value());
  const ino_t first = inode(path);
  store->insert({"a", "/q", 1}, {std::string(kU2), 1});
  ASSERT_TRUE(store->persist().has_value());
  // The old file still exists while the temporary one is created, so the two cannot share an inode
  // number, and a changed number proves the replacement.
  EXPECT_NE(inode(path), first);
  EXPECT_EQ(list_dir(tmp.path()), std::vector<std::string>{"state.json"});
  auto again = CodebaseUuidStore::open(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->mappings().size(), 2u);

  // A failed directory sync comes after the rename: reported, the new file in place, no
  // temporary file left.
  auto failing = CodebaseUuidStore::open(path, false, [](const std::string&) {
    return Result<void, base::IoError>(Err(base::IoError::from_errno(EIO)));
  });
  // Opening succeeds despite the failing callback: the directory exists already, so nothing is
  // created and nothing is synced until persist.
  ASSERT_TRUE(failing.has_value());
  failing->insert({"b", "/p", 1}, {random_uuid_v4(), 1});
  auto persisted = failing->persist();
  ASSERT_FALSE(persisted.has_value());
  EXPECT_EQ(persisted.error().kind, UuidStateErrorKind::kIo);
  // On this failure persist still unlinks the temporary name, which the rename has already taken
  // away, so the state file is not affected.
  EXPECT_EQ(list_dir(tmp.path()), std::vector<std::string>{"state.json"});
  // Two mappings were read when `failing` was opened, and the third is the one it added.
  EXPECT_EQ(CodebaseUuidStore::open(path)->mappings().size(), 3u);
}

// Any name a state file can have is written and read back, through a temporary file whose name
// fits beside it, and nothing else is left.
TEST(CodebaseUuidStoreTest, PersistsUnderAnyFileName) {
  for (const auto& c : kNames) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    const std::string path = tmp / c.name;
    auto store = CodebaseUuidStore::open(path, /*lock=*/true);
    ASSERT_TRUE(store.has_value());
    store->insert({"a", "/p", 1}, {std::string(kU1), 1});
    const std::string temporary = temporary_name_of(*store, tmp.path());
    // A temporary name adds 42 bytes to the stem: two dots, 36 for the UUID and 4 for ".tmp". A
    // name of 213 bytes thus gives exactly 255. One of 214 is cut to 128 bytes and gains "~" and
    // 40 hexadecimal digits, giving 169 + 42 = 211.
    EXPECT_LE(temporary.size(), 255u);
    EXPECT_EQ(list_dir(tmp.path()), std::vector<std::string>{c.name});
    store->insert({"a", "/q", 1}, {std::string(kU2), 1});
    ASSERT_TRUE(store->persist().has_value());
    // Opened without the lock because `store` still holds it: a locked open on this thread would
    // wait for a store that cannot be destroyed meanwhile.
    auto again = CodebaseUuidStore::open(path);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->mappings(), store->mappings());
  }
}

// Opening with the lock removes the temporary files that killed writers of this state file left
// (any of their names); an unlocked open removes nothing. Whatever is not certainly one of them
// stays: another state file's temporaries, names that differ by a character, and what is not a
// regular file.
TEST(CodebaseUuidStoreTest, LockedOpenRemovesLeftoverTemporaries) {
  for (const auto& c : kNames) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    const std::string path = tmp / c.name;
    std::string temporary;
    {
      // The enclosing block destroys this store and so frees the lock, which the locked open
      // further down would otherwise wait for without end.
      auto store = CodebaseUuidStore::open(path, /*lock=*/true);
      ASSERT_TRUE(store.has_value());
      store->insert({"a", "/p", 1}, {std::string(kU1), 1});
      temporary = temporary_name_of(*store, tmp.path());
    }
    // Guards the subtraction below. The 42 bytes are all that surrounds the stem, including the
    // leading dot that substr skips by starting at 1.
    ASSERT_GT(temporary.size(), 42u);
    // ".<stem>.<UUID>.tmp"
    const std::string stem = temporary.substr(1, temporary.size() - 42);
    auto named = [&](std::string_view uuid) {
      return "." + stem + "." + std::string(uuid) + ".tmp";
    };
    const std::string leftovers[] = {named(random_uuid_v4()), named(random_uuid_v4())};
    // The clean-up goes by name and file type and does not read the content; this text is the
    // start of a state file, as an interrupted write could leave it.
    for (const std::string& name : leftovers) testing::write_file(tmp / name, "{\n  \"version\"");
    std::string upper = random_uuid_v4();
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    std::string other_stem = stem;
    // Swaps the last byte for a different letter, so the length still fits and only the comparison
    // of the stem can tell the names apart.
    other_stem.back() = other_stem.back() == 'x' ? 'y' : 'x';
    // Near misses: another stem, no leading dot, a byte too many in front or behind, and a UUID
    // that is in upper case or not version 4.
    std::vector<std::string> kept_files = {
        ".other.json." + random_uuid_v4() + ".tmp",
        "." + other_stem + "." + random_uuid_v4() + ".tmp",
        stem + "." + random_uuid_v4() + ".tmp",
        "x" + named(random_uuid_v4()),
        named(random_uuid_v4()) + "~",
        named(upper),
        named("0b3e5a52-3c4d-1f51-9a2b-8d7c6e5f4a31"),  // version 1
    };
    // A state file name of 213 bytes has temporaries of 255 bytes, so an added "x" or "~" makes
    // 256, too long for a file to be created under it.
    std::erase_if(kept_files, [](const std::string& name) { return name.size() > 255; });
    for (const std::string& name : kept_files) testing::write_file(tmp / name, "keep");
    // Named exactly like a leftover, so only the check for a regular file keeps this directory out
    // of the removal.
    const std::string kept_dir = named(random_uuid_v4());
    testing::make_dirs(tmp / kept_dir);
    // The link leads to a regular file, the state file, so it is kept only because the clean-up
    // examines the link and does not follow it.
    const std::string kept_link = named(random_uuid_v4());
    ASSERT_EQ(symlink((tmp / c.name).c_str(), (tmp / kept_link).c_str()), 0);

    std::vector<std::string> all = {c.name, kept_dir, kept_link};
    all.insert(all.end(), kept_files.begin(), kept_files.end());
    // Copied before the leftovers are added: `all` is the listing before the clean-up and `kept`
    // the one after it.
    std::vector<std::string> kept = all;
    all.insert(all.end(), std::begin(leftovers), std::end(leftovers));
    std::sort(all.begin(), all.end());
    std::sort(kept.begin(), kept.end());

    // The unlocked open has to come first, while the leftovers are still there to be spared. It
    // takes no lock, so the locked open after it does not wait.
    auto unlocked = CodebaseUuidStore::open(path);
    ASSERT_TRUE(unlocked.has_value());
    EXPECT_EQ(list_dir(tmp.path()), all);
    auto locked = CodebaseUuidStore::open(path, /*lock=*/true);
    ASSERT_TRUE(locked.has_value());
    EXPECT_EQ(locked->mappings().size(), 1u);
    EXPECT_EQ(list_dir(tmp.path()), kept);
  }
}

// Whatever persist writes, open reads back: a text that would pass the read bound is refused
// with EFBIG before anything is written, and the file already there stays as it was.
TEST(CodebaseUuidStoreTest, PersistNeverWritesAFileOpenRefuses) {
  const struct {
    std::string_view name;
    uint64_t text_size;
    bool written;
  } cases[] = {
      {"text of exactly the bound", kMaxUuidStateBytes, true},
      {"text one byte past the bound", kMaxUuidStateBytes + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp / "state.json";
    auto store = CodebaseUuidStore::open(path);
    ASSERT_TRUE(store.has_value());
    store->insert({"a", "/p", 1}, {std::string(kU1), 1});
    // Puts a small valid file in place, so that the refused case has something that must survive.
    ASSERT_TRUE(store->persist().has_value());
    const std::string before = testing::read_file(path);

    // One new mapping whose path brings the whole text to the wanted size.
    std::map<CodebaseKey, CodebaseEntry> grown = store->mappings();
    grown.emplace(CodebaseKey{"a", "/q", 1}, CodebaseEntry{std::string(kU2), 1});
    // Measured with the path "/q"; one less is the size with the path "/" alone. Each further "q"
    // adds one byte, as it needs no escape, so `text_size - rest` of them bring the text to the
    // wanted size.
    const size_t rest = CodebaseUuidStore::serialize(grown).size() - 1;
    const std::string long_path = "/" + std::string(c.text_size - rest, 'q');
    store->insert({"a", long_path, 1}, {std::string(kU2), 1});
    // Confirms the arithmetic, without which the two cases might not lie on either side of the
    // bound.
    ASSERT_EQ(CodebaseUuidStore::serialize(store->mappings()).size(), c.text_size);

    auto persisted = store->persist();
    if (c.written) {
      ASSERT_TRUE(persisted.has_value());
      auto reread = CodebaseUuidStore::open(path);
      ASSERT_TRUE(reread.has_value());
      EXPECT_EQ(reread->mappings(), store->mappings());
    } else {
      ASSERT_FALSE(persisted.has_value());
      EXPECT_EQ(persisted.error().kind, UuidStateErrorKind::kIo);
      EXPECT_EQ(persisted.error().io->os_code(), EFBIG);
      // The size is checked before the temporary file is created, so a refusal changes neither the
      // state file nor the directory.
      EXPECT_EQ(testing::read_file(path), before);
      EXPECT_EQ(list_dir(tmp.path()), std::vector<std::string>{"state.json"});
      EXPECT_TRUE(CodebaseUuidStore::open(path).has_value());
    }
  }
}

// A locked store holds the directory's lock until it is dropped; an unlocked one takes none.
TEST(CodebaseUuidStoreTest, LockedStoreHoldsTheDirectoryLock) {
  TempDir tmp;
  const std::string path = tmp / "s/state.json";
  // A flock belongs to the open file description, so this separate open conflicts with the store's
  // lock even within one process. LOCK_NB makes it report that instead of waiting, and closing the
  // descriptor gives up a lock the probe itself obtained.
  auto lock_is_free = [&] {
    int fd = ::open((tmp / "s").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  };
  {
    auto store = CodebaseUuidStore::open(path, true);
    ASSERT_TRUE(store.has_value());
    EXPECT_FALSE(lock_is_free());
    ASSERT_TRUE(store->persist().has_value());
    // persist has opened, synced and closed the same directory through another descriptor. That
    // does not release a flock, whereas a POSIX record lock would be lost at such a close.
    EXPECT_FALSE(lock_is_free());
  }
  EXPECT_TRUE(lock_is_free());
  auto unlocked = CodebaseUuidStore::open(path);
  ASSERT_TRUE(unlocked.has_value());
  EXPECT_TRUE(lock_is_free());
  // The lock is taken on the directory itself, so no lock file appears beside the state file.
  EXPECT_EQ(list_dir(tmp / "s"), std::vector<std::string>{"state.json"});
}

TEST(UuidV4Test, RandomUuidsAreCanonicalVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string u = random_uuid_v4();
    EXPECT_TRUE(is_canonical_uuid_v4(u)) << u;
    // Checked separately, since is_canonical_uuid_v4 also accepts other digits here, as the
    // reading test shows with a 0. Index 19 is the first digit of the fourth group.
    EXPECT_TRUE(u[19] == '8' || u[19] == '9' || u[19] == 'a' || u[19] == 'b') << u;
    seen.insert(u);
  }
  // The set drops duplicates, so a size of 100 means that no UUID was drawn twice.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace vorlan::server
