#include "src/storage/shadow_repo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "src/base/file_lock.h"
#include "src/git/commit.h"
#include "src/git/sha1.h"
#include "src/git/tree.h"
#include "src/storage/storage_layout.h"
#include "tests/support/testing.h"

namespace vorlan::storage {
namespace {

using git::ObjectId;
using git::ObjectKind;

constexpr std::string_view kHead = "refs/quokka/snapshots/head";

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

ObjectId id_of(const std::string& hex) { return *ObjectId::from_hex(trimmed(hex)); }

// A bare repository standing in for a shadow repository, with a few commits made by git.
struct GitMadeRepo {
  testing::TempDir tmp;
  std::string dir = tmp / "shadow";
  ObjectId root, child, merge, tree;

  GitMadeRepo() {
    testing::make_dirs(dir);
    testing::git(dir, {"init", "-q", "--bare", "."});
    tree = id_of(testing::git(dir, {"mktree"}, "").out);
    root = id_of(testing::git(dir, {"commit-tree", tree.hex(), "-m", "root"}).out);
    child = id_of(testing::git(dir, {"commit-tree", tree.hex(), "-p", root.hex(), "-m", "c"}).out);
    merge = id_of(testing::git(dir, {"commit-tree", tree.hex(), "-p", child.hex(), "-p", root.hex(),
                                     "-m", "m"})
                      .out);
  }
};

TEST(ShadowRepoTest, HistoryQueries) {
  GitMadeRepo repo;
  testing::git(repo.dir, {"update-ref", "refs/x", repo.merge.hex()});
  testing::git(repo.dir, {"repack", "-q", "-a", "-d"});  // packed, not loose
  ShadowRepo shadow(repo.dir, "/work", std::nullopt);
  const ObjectId missing = *ObjectId::from_hex(std::string(40, '7'));
  const struct {
    std::string_view what;
    ObjectId id;
    std::optional<ObjectId> parent;
  } cases[] = {
      {"root commit", repo.root, std::nullopt},
      {"child", repo.child, repo.root},
      {"merge: first listed parent", repo.merge, repo.child},
      {"not stored", missing, std::nullopt},
      {"a tree", repo.tree, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shadow.first_parent(c.id), c.parent);
  }

  auto tree = shadow.get_commit_tree_id(repo.child);
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  EXPECT_EQ(*tree, repo.tree);
  auto of_tree = shadow.get_commit_tree_id(repo.tree);
  ASSERT_FALSE(of_tree.has_value());
  EXPECT_EQ(of_tree.error().message(), "failed to parse commit");
  auto of_missing = shadow.get_commit_tree_id(missing);
  ASSERT_FALSE(of_missing.has_value());
  EXPECT_EQ(of_missing.error().message(), "object " + missing.hex() + " not found in ODB");
}

// Objects are held once, in memory, until they exist on disk; what exists on disk, loose or in
// a pack (deltas included), is read back exactly as git reads it.
TEST(ShadowRepoTest, WriteDedupedAndReadBack) {
  GitMadeRepo repo;
  ShadowRepo shadow(repo.dir, "/work", std::nullopt);
  auto a = shadow.write_deduped(ObjectKind::kBlob, "pending\n");
  auto b = shadow.write_deduped(ObjectKind::kBlob, "pending\n");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->hex(), testing::git_hash_object("pending\n"));
  EXPECT_EQ(shadow.objects().pending_count(), 1u);
  EXPECT_TRUE(shadow.exists(*a));

  // Already stored by git (loose): not held again.
  ASSERT_TRUE(shadow.write_deduped(ObjectKind::kTree, "").has_value());
  EXPECT_EQ(shadow.objects().pending_count(), 1u);

  // Similar blobs that git stores as deltas once repacked.
  std::string big;
  for (int i = 0; i < 2000; ++i) big += "line " + std::to_string(i) + "\n";
  std::vector<std::string> ids;
  for (int v = 0; v < 4; ++v) {
    std::string body = big + "version " + std::to_string(v) + "\n";
    ids.push_back(trimmed(testing::git(repo.dir, {"hash-object", "-w", "--stdin"}, body).out));
    testing::git(repo.dir, {"update-ref", "refs/v" + std::to_string(v), ids.back()});
  }
  testing::git(repo.dir, {"repack", "-q", "-a", "-d", "-f", "--depth=10", "--window=10"});
  std::string idx;
  for (const auto& e : std::filesystem::directory_iterator(repo.dir + "/objects/pack")) {
    if (e.path().extension() == ".idx") idx = e.path().string();
  }
  std::string verify = testing::git(repo.dir, {"verify-pack", "-v", idx}).out;
  EXPECT_NE(verify.find("chain length"), std::string::npos) << "the pack holds deltas";
  for (const std::string& hex : ids) {
    SCOPED_TRACE(hex);
    auto found = shadow.objects().find(*ObjectId::from_hex(hex));
    ASSERT_TRUE(found.has_value()) << found.error().message();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->kind, ObjectKind::kBlob);
    EXPECT_EQ((*found)->bytes, testing::git(repo.dir, {"cat-file", "blob", hex}).out);
  }
}

// A plain write holds even what is stored already.
TEST(ShadowRepoTest, PlainWritesHoldWithoutLooking) {
  GitMadeRepo repo;
  ShadowRepo shadow(repo.dir, "/work", std::nullopt);
  auto plain = shadow.objects().write(ObjectKind::kTree, "");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, ObjectId::empty_tree());
  EXPECT_EQ(shadow.objects().pending_count(), 1u);
}

// Outside object directories are asked first, and re-read only once their cool-down passed;
// what exists only outside is still stored by write_deduped.
TEST(ShadowRepoTest, ExistsConsultsOutsideDirectoriesWithCooldown) {
  GitMadeRepo repo;
  const std::string outside = repo.tmp / "outside";
  testing::make_dirs(outside);
  testing::git(outside, {"init", "-q", "--bare", "."});
  auto hash_into = [&](const std::string& body) {
    std::string hex = trimmed(testing::git(outside, {"hash-object", "-w", "--stdin"}, body).out);
    testing::git(outside, {"update-ref", "refs/b/" + hex, hex});
    testing::git(outside, {"repack", "-q", "-d"});  // into a pack, no loose file left
    return *ObjectId::from_hex(hex);
  };
  ObjectId early = hash_into("early\n");

  ExternalBlobReader::Clock::time_point t{};
  ExternalBlobReader external([&t] { return t; });
  external.add_source(outside + "/objects", 5);
  ShadowRepo shadow(repo.dir, "/work", std::nullopt, std::move(external));
  EXPECT_TRUE(shadow.exists(early));
  EXPECT_TRUE(shadow.exists(repo.root)) << "the shadow repository's own objects";
  ASSERT_TRUE(shadow.write_deduped(ObjectKind::kBlob, "early\n").has_value());
  EXPECT_EQ(shadow.objects().pending_count(), 1u) << "outside objects are stored anyway";

  EXPECT_FALSE(shadow.exists(ObjectId::empty_blob()));  // a miss spends the first rescan
  ObjectId late = hash_into("late\n");
  t += std::chrono::seconds(4);
  EXPECT_FALSE(shadow.exists(late)) << "within the cool-down";
  t += std::chrono::seconds(2);
  EXPECT_TRUE(shadow.exists(late));

  auto held = shadow.borrow_external();
  EXPECT_THROW(shadow.exists(late), std::logic_error);
}

// Misses do not list the pack directory again until it changes.
TEST(ShadowRepoTest, MissesRescanOnlyAfterTheDirectoryChanged) {
  GitMadeRepo repo;
  testing::git(repo.dir, {"update-ref", "refs/x", repo.merge.hex()});
  testing::git(repo.dir, {"repack", "-q", "-a", "-d"});
  // An old time stamp: the first listing is certainly not in the tick of the last change.
  struct timespec old[2] = {{946684800, 0}, {946684800, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (repo.dir + "/objects/pack").c_str(), old, 0), 0);

  ShadowRepo shadow(repo.dir, "/work", std::nullopt);
  for (int i = 0; i < 1000; ++i) {
    ObjectId id;
    id.data()[0] = static_cast<uint8_t>(i);
    id.data()[1] = static_cast<uint8_t>(i >> 8);
    EXPECT_FALSE(shadow.exists(id));
  }
  EXPECT_EQ(shadow.objects().pack_dir_listings(), 1u);
  EXPECT_TRUE(shadow.exists(repo.merge));

  // A pack added by someone else is found by the next miss.
  std::string extra =
      trimmed(testing::git(repo.dir, {"hash-object", "-w", "--stdin"}, "late\n").out);
  testing::git(repo.dir, {"update-ref", "refs/late", extra});
  testing::git(repo.dir, {"repack", "-q", "-d"});
  ASSERT_FALSE(
      std::filesystem::exists(repo.dir + "/objects/" + extra.substr(0, 2) + "/" + extra.substr(2)))
      << "only in the new pack";
  EXPECT_TRUE(shadow.exists(*ObjectId::from_hex(extra)));
  EXPECT_EQ(shadow.objects().pack_dir_listings(), 2u);
}

// Every outcome of a reference move is the error its caller expects, with the fixed texts.
TEST(ShadowRepoTest, ReferenceMoves) {
  GitMadeRepo repo;
  ShadowRepo shadow(repo.dir, "/work", std::nullopt);
  const std::string head(kHead);
  EXPECT_EQ(shadow.get_ref_target(kHead).value(), std::nullopt);
  const struct {
    std::string_view what;
    std::string name;
    std::optional<ObjectId> expected;
    ObjectId next;
    std::string error;  // empty: success
    std::optional<ObjectId> after;
  } cases[] = {
      {"create", head, std::nullopt, repo.root, "", repo.root},
      {"already exists", head, std::nullopt, repo.child, "concurrent update to reference " + head,
       repo.root},
      {"mismatch", head, repo.child, repo.merge, "concurrent update to reference " + head,
       repo.root},
      {"move", head, repo.root, repo.child, "", repo.child},
      {"missing with an expected id", "refs/quokka/snapshots/last-registered", repo.root,
       repo.child, "concurrent update to reference refs/quokka/snapshots/last-registered",
       std::nullopt},
      {"invalid name", "refs/quokka/snapshots/a..b", std::nullopt, repo.root,
       "invalid reference name refs/quokka/snapshots/a..b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = shadow.update_ref_cas(c.name, c.expected, c.next);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(std::string(r.error().debug()).substr(0, 4), "Ref(");
      EXPECT_NE(r.error().source(), nullptr);
    }
    if (c.error.find("invalid") == std::string::npos) {
      EXPECT_EQ(shadow.get_ref_target(c.name).value(), c.after);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(repo.dir + "/refs/quokka/snapshots/a..b"));

  // A lock held by another writer.
  std::optional<FileLock> holder =
      std::move(**FileLock::try_acquire(repo.dir + "/" + head + ".lock"));
  auto locked = shadow.update_ref_cas(kHead, repo.child, repo.merge);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().message(), "failed to update reference " + head);
  holder.reset();
  std::filesystem::remove(repo.dir + "/" + head + ".lock");

  // Read from packed-refs after git packed them.
  testing::git(repo.dir, {"pack-refs", "--all"});
  ASSERT_FALSE(std::filesystem::exists(repo.dir + "/" + head));
  EXPECT_EQ(shadow.get_ref_target(kHead).value(), repo.child);
  ASSERT_TRUE(shadow.update_ref_cas(kHead, repo.child, repo.merge).has_value());
  EXPECT_EQ(trimmed(testing::git(repo.dir, {"rev-parse", head}).out), repo.merge.hex());

  // A set without condition moves a packed reference backwards; a held lock is an update error.
  ASSERT_TRUE(shadow.set_ref(kHead, repo.root).has_value());
  EXPECT_EQ(trimmed(testing::git(repo.dir, {"rev-parse", head}).out), repo.root.hex());
  holder = std::move(**FileLock::try_acquire(repo.dir + "/" + head + ".lock"));
  auto held = shadow.set_ref(kHead, repo.child);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().message(), "failed to update reference " + head);
  EXPECT_EQ(shadow.get_ref_target(kHead).value(), repo.root);
  auto invalid = shadow.set_ref("refs/quokka/snapshots/a..b", repo.root);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "invalid reference name refs/quokka/snapshots/a..b");
}

// A reference move stopped between writing its lock file and renaming it, as when its program
// stalls, while another program on the same repository opens it (its clean-up of stale lock
// files runs) or, not following the protocol, puts its own lock file in the place of the move's.
// The clean-up leaves the live lock and the move lands; a replaced lock is never renamed over the
// reference, and the move fails as a concurrent update.
TEST(ShadowRepoTest, MoveStoppedBeforeItsRenameKeepsItsLock) {
  const struct {
    const char* name;
    bool replace;  // else: the clean-up of an open runs
  } cases[] = {{"another program opens", false}, {"the lock file is replaced", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitMadeRepo repo;
    ShadowRepo shadow(repo.dir, "/work", std::nullopt);
    ASSERT_TRUE(shadow.update_ref_cas(kHead, std::nullopt, repo.root).has_value());
    const std::string lock = repo.dir + "/" + std::string(kHead) + ".lock";
    const std::string pause = repo.tmp / "pause";
    ASSERT_EQ(::mkfifo(pause.c_str(), 0600), 0);
    ASSERT_EQ(::setenv("VORLAN_TEST_REF_MOVE_PAUSE", pause.c_str(), 1), 0);
    Result<void> moved;
    int opened_after = -1;
    std::thread mover([&] {
      moved = shadow.update_ref_cas(kHead, repo.root, repo.child);
      // A move that never stopped must not leave the test waiting for it: a reader that stays
      // lets the test's open through.
      opened_after = ::open(pause.c_str(), O_RDWR | O_CLOEXEC);
    });
    const int writer = ::open(pause.c_str(), O_WRONLY | O_CLOEXEC);  // the move has stopped
    EXPECT_EQ(testing::read_file(lock), repo.child.hex() + "\n");
    if (c.replace) {
      EXPECT_EQ(::unlink(lock.c_str()), 0);
      testing::write_file(lock, repo.merge.hex() + "\n");
    } else {
      clean_shadow_repo(repo.dir);
      EXPECT_TRUE(std::filesystem::exists(lock));
    }
    ::close(writer);
    mover.join();
    ::close(opened_after);
    ASSERT_EQ(::unsetenv("VORLAN_TEST_REF_MOVE_PAUSE"), 0);
    if (c.replace) {
      ASSERT_FALSE(moved.has_value());
      EXPECT_EQ(moved.error().message(), "concurrent update to reference " + std::string(kHead));
      EXPECT_EQ(shadow.get_ref_target(kHead).value(), repo.root);
      EXPECT_EQ(testing::read_file(lock), repo.merge.hex() + "\n");
    } else {
      EXPECT_TRUE(moved.has_value()) << moved.error().message();
      EXPECT_EQ(shadow.get_ref_target(kHead).value(), repo.child);
      EXPECT_FALSE(std::filesystem::exists(lock));
    }
  }
}

// A corrupt packed-refs file or reference file is a read error naming the reference, a move
// over it fails without touching it, and a symbolic reference is an internal fault.
TEST(ShadowRepoTest, CorruptReferenceStores) {
  const std::string head(kHead);
  const struct {
    std::string_view what;
    std::string file, bytes;
  } cases[] = {
      {"corrupt packed-refs", "packed-refs", "garbage\n"},
      {"packed-refs line without a name", "packed-refs", std::string(40, 'a') + "\n"},
      {"garbage reference file", head, "not an object id\n"},
      {"empty reference file", head, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GitMadeRepo repo;
    testing::write_file(repo.dir + "/" + c.file, c.bytes);
    ShadowRepo shadow(repo.dir, "/work", std::nullopt);
    auto read = shadow.get_ref_target(kHead);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), "failed to read reference " + head);
    EXPECT_TRUE(read.error().debug().starts_with("Ref(Read")) << read.error().debug();
    EXPECT_NE(read.error().source(), nullptr);
    auto moved = shadow.update_ref_cas(kHead, std::nullopt, repo.root);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().message(), "failed to update reference " + head);
    EXPECT_EQ(testing::read_file(repo.dir + "/" + c.file), c.bytes);
    EXPECT_FALSE(std::filesystem::exists(repo.dir + "/" + head + ".lock"));
  }

  GitMadeRepo repo;
  testing::write_file(repo.dir + "/" + head, "ref: refs/heads/main\n");
  ShadowRepo shadow(repo.dir, "/work", std::nullopt);
  // Written by another program: a reference that cannot be read, which the reference check sets
  // aside, never a fault of the process.
  auto symbolic = shadow.get_ref_target(kHead);
  ASSERT_FALSE(symbolic.has_value());
  EXPECT_EQ(symbolic.error().message(), "failed to read reference " + head);
  ASSERT_NE(symbolic.error().source(), nullptr);
  EXPECT_EQ(symbolic.error().source()->message(), "it is a symbolic reference to refs/heads/main");
  // A move never goes through the link: whatever is expected, the reference does not hold it.
  for (const std::optional<ObjectId>& expected :
       {std::optional<ObjectId>(), std::optional(repo.root)}) {
    auto moved = shadow.update_ref_cas(kHead, expected, repo.child);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().message(), "concurrent update to reference " + head);
  }
  EXPECT_EQ(testing::read_file(repo.dir + "/" + head), "ref: refs/heads/main\n");
  EXPECT_FALSE(std::filesystem::exists(repo.dir + "/refs/heads/main"));
}

// Pending objects reach disk as one pack that git reads; nothing is lost when the write fails.
TEST(ShadowRepoTest, FlushWritesOnePack) {
  GitMadeRepo repo;
  ShadowRepo shadow(repo.dir, "/work", std::nullopt);
  auto nothing = shadow.flush_to_pack();
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
  EXPECT_TRUE(std::filesystem::is_empty(repo.dir + "/objects/pack"));

  ObjectId blob = shadow.write_deduped(ObjectKind::kBlob, "one\n").value();
  std::string tree_bytes = git::encode_tree({{git::kModeBlob, "one.txt", blob}});
  ObjectId tree = shadow.write_deduped(ObjectKind::kTree, tree_bytes).value();
  git::Signature sig{"vorlan", "vorlan@localhost", 1700000000, 0};
  ObjectId commit =
      shadow
          .write_deduped(ObjectKind::kCommit, git::encode_commit({.tree = tree,
                                                                  .parents = {repo.root},
                                                                  .author = sig,
                                                                  .committer = sig,
                                                                  .message = "snap\n"}))
          .value();
  EXPECT_EQ(shadow.objects().pending_count(), 3u);

  // The pack directory cannot be created: the flush fails and keeps everything pending.
  std::filesystem::remove(repo.dir + "/objects/pack");
  testing::write_file(repo.dir + "/objects/pack", "in the way");
  EXPECT_FALSE(shadow.flush_to_pack().has_value());
  EXPECT_EQ(shadow.objects().pending_count(), 3u);
  std::filesystem::remove(repo.dir + "/objects/pack");

  auto flushed = shadow.flush_to_pack();
  ASSERT_TRUE(flushed.has_value()) << flushed.error().message();
  ASSERT_TRUE(flushed->has_value());
  EXPECT_TRUE(std::filesystem::exists(**flushed));
  EXPECT_EQ(shadow.objects().pending_count(), 0u);
  auto again = shadow.flush_to_pack();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());

  EXPECT_EQ(shadow.get_commit_tree_id(commit).value(), tree);
  EXPECT_EQ(shadow.first_parent(commit), repo.root);
  ASSERT_TRUE(shadow.write_deduped(ObjectKind::kBlob, "one\n").has_value());
  EXPECT_EQ(shadow.objects().pending_count(), 0u);
  EXPECT_EQ(testing::git(repo.dir, {"cat-file", "-p", commit.hex() + ":one.txt"}).out, "one\n");
  testing::git(repo.dir, {"fsck", "--strict", "--no-dangling"});
}

// A flush of many objects deflates them on several threads: the pack holds every object once,
// git reads each one back as written and rebuilds the very index the flush wrote. (The deflated
// bytes of an entry may differ from a one-by-one write: igzip's output for a small stream can
// depend on what the same compressor deflated before.)
TEST(ShadowRepoTest, LargeFlushWritesAPackGitReads) {
  GitMadeRepo repo;
  ShadowRepo shadow(repo.dir, "/work", std::nullopt);
  std::map<ObjectId, std::pair<ObjectKind, std::string>> written;
  std::string text;
  for (size_t i = 0; i < ShadowObjects::kParallelFlushObjects + 44; ++i) {
    text += "line " + std::to_string(i) + "\n";
    // Now and then a body of several deflate input steps.
    std::string body = i % 97 == 0 ? std::string(200 * 1024 + i, static_cast<char>('a' + i % 26))
                                   : text.substr(text.size() / 3);
    const ObjectKind kind = i % 2 == 0 ? ObjectKind::kBlob : ObjectKind::kTree;
    if (kind == ObjectKind::kTree) {
      body = git::encode_tree({{git::kModeBlob, "f" + std::to_string(i), git::sha1(body).value()}});
    }
    written[shadow.write_deduped(kind, body).value()] = {kind, body};
  }
  auto flushed = shadow.flush_to_pack();
  ASSERT_TRUE(flushed.has_value()) << flushed.error().message();
  ASSERT_TRUE(flushed->has_value());
  const std::string pack = **flushed;
  const std::string idx = pack.substr(0, pack.size() - 5) + ".idx";
  testing::git(repo.dir, {"verify-pack", idx});
  const std::string rebuilt = repo.dir + "/rebuilt.idx";
  testing::git(repo.dir, {"index-pack", "-o", rebuilt, pack});
  EXPECT_TRUE(testing::read_file(rebuilt) == testing::read_file(idx));

  // "<id> <type> <size>\n<bytes>\n" for each object asked for.
  std::string ids;
  for (const auto& [id, object] : written) ids += id.hex() + "\n";
  const std::string batch = testing::git(repo.dir, {"cat-file", "--batch"}, ids).out;
  size_t pos = 0;
  for (const auto& [id, object] : written) {
    const auto& [kind, body] = object;
    const std::string header = id.hex() + " " + std::string(git::kind_name(kind)) + " " +
                               std::to_string(body.size()) + "\n";
    ASSERT_EQ(batch.compare(pos, header.size(), header), 0) << id.hex();
    pos += header.size();
    EXPECT_TRUE(batch.compare(pos, body.size(), body) == 0) << id.hex();
    pos += body.size() + 1;
  }
  EXPECT_EQ(pos, batch.size());
}

}  // namespace
}  // namespace vorlan::storage
