#include "src/storage/storage_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/file_lock.h"
#include "src/base/lock_file.h"
#include "src/base/temp_file.h"
#include "src/git/commit.h"
#include "src/git/tree.h"
#include "src/storage/pack_writer.h"
#include "src/storage/storage_keys.h"
#include "tests/support/submodule_repos.h"
#include "tests/support/testing.h"

namespace vorlan::storage {
namespace {

namespace fs = std::filesystem;

SnapshotterConfig config_for(const std::string& base, const std::string& uuid) {
  SnapshotterConfig c;
  c.base_dir = base;
  c.codebase_uuid = uuid;
  return c;
}

std::string canonical(const std::string& p) { return fs::canonical(p).string(); }

// Every file under `dir` with its size and modification time: a fingerprint of a user's tree.
std::map<std::string, std::string> listing(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st;
    ::lstat(e.path().c_str(), &st);
    out[e.path().string()] = std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) +
                             "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

// Each tree gets the shared root its name and history call for, and the storage directories.
TEST(StorageOpenTest, ChoosesSharedRootsAndCreatesLayout) {
  testing::TempDir tmp;
  const std::string base = tmp / "base";
  const std::string letters(40, 'k');
  for (const char* tree : {"my project", ".claude", "___", "plain", "stored"}) {
    testing::make_dirs(tmp / (std::string("trees/") + tree));
  }
  testing::make_dirs(tmp / ("trees/" + letters));
  // A tree whose store directory exists already keeps using it.
  testing::make_dirs(base + "/stores/" + store_key(canonical(tmp / "trees/stored")));

  const struct {
    std::string tree;
    bool in_stores;
    std::string name;  // of a roots/ key
  } cases[] = {
      {"my project", false, "my_project"},    {".claude", true, ""},     {"___", false, "root"},
      {letters, false, std::string(32, 'k')}, {"plain", false, "plain"}, {"stored", true, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tree);
    std::string root = tmp / ("trees/" + c.tree);
    std::string uuid = "uuid-" + std::to_string(n++);
    auto opened = open_storage(root, config_for(base, uuid));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    const SharedRoot& shared = opened->shared_root;
    std::string canon = canonical(root);
    if (c.in_stores) {
      EXPECT_EQ(shared.key(), store_key(canon));
      EXPECT_EQ(shared.path(), base + "/stores/" + shared.key());
    } else {
      EXPECT_EQ(shared.key(), shared_root_key(canon));
      EXPECT_TRUE(shared.key().starts_with(c.name + "-")) << shared.key();
      EXPECT_EQ(shared.path(), base + "/roots/" + shared.key());
    }
    for (const std::string& dir :
         {shared.path() + "/objects/pack", shared.path() + "/objects/info",
          base + "/codebases/" + uuid + "/objects", base + "/codebases/" + uuid + "/refs"}) {
      EXPECT_TRUE(fs::is_directory(dir)) << dir;
    }
    EXPECT_FALSE(fs::exists(base + "/codebases/" + uuid + "/HEAD"));
    EXPECT_EQ(opened->shadow.shadow_dir(), base + "/codebases/" + uuid);
    EXPECT_EQ(opened->shadow.work_tree(), root);
    EXPECT_FALSE(opened->shadow.index_path().has_value());
  }
}

// A second open removes what other tools left in the shadow repository and keeps the rest.
TEST(StorageOpenTest, SecondOpenCleansLeftovers) {
  testing::TempDir tmp;
  testing::make_dirs(tmp / "tree");
  const std::string base = tmp / "base";
  ASSERT_TRUE(open_storage(tmp / "tree", config_for(base, "u")).has_value());
  const std::string shadow = base + "/codebases/u";
  const std::string gone[] = {"config",
                              "description",
                              "hooks/pre-commit",
                              "info/exclude",
                              "objects/info/alternates",
                              "secondary-index.write-time",
                              "upload/part",
                              "secondary-index.lock",
                              "packed-refs.lock",
                              "refs/quokka/snapshots/head.lock",
                              "refs/heads/main.lock"};
  const std::string kept[] = {"objects/pack/pack-1.pack", "objects/ab/cdef", "refs/quokka/x",
                              "secondary-index", "staging/p.pack"};
  for (const auto& f : gone) testing::write_file(shadow + "/" + f, "x");
  for (const auto& f : kept) testing::write_file(shadow + "/" + f, "x");
  // A sound "packed-refs" stays too (a damaged one would be set aside, see damaged_refs.h).
  const std::string packed = "# pack-refs with: peeled fully-peeled sorted \n";
  testing::write_file(shadow + "/packed-refs", packed);
  // A HEAD that links elsewhere is replaced, never written through.
  testing::write_file(tmp / "victim", "not ours");
  fs::create_symlink(tmp / "victim", shadow + "/HEAD");

  auto again = open_storage(tmp / "tree", config_for(base, "u"));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  for (const auto& f : gone) {
    EXPECT_FALSE(fs::exists(shadow + "/" + f)) << f;
  }
  for (const char* dir : {"hooks", "info", "objects/info", "upload"}) {
    EXPECT_FALSE(fs::exists(shadow + "/" + dir)) << dir;
  }
  for (const auto& f : kept) {
    EXPECT_EQ(testing::read_file(shadow + "/" + f), "x") << f;
  }
  EXPECT_EQ(testing::read_file(shadow + "/packed-refs"), packed);
  EXPECT_FALSE(fs::exists(fs::symlink_status(shadow + "/HEAD")));
  EXPECT_EQ(testing::read_file(tmp / "victim"), "not ours");
}

// A child process that creates the temporary files `paths` as a writer does (exclusively, held
// under flock) and is killed while they are still being written. Between fork and kill the child
// only makes system calls, on paths built before the fork.
void temporaries_of_a_killed_writer(const std::vector<std::string>& paths) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    char ok = 1;
    for (const std::string& path : paths) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      auto held = fd >= 0 ? base::hold_created_file(fd, path) : Result<bool, base::IoError>(false);
      if (!held || !*held) ok = 0;
    }
    (void)!::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  EXPECT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(ok, 1);
}

// Another program on the same codebase may be in the middle of a reference move, an index write
// or a pack while this one opens: the open removes the lock and temporary files that killed
// writers left, in the shadow repository and in the shared root's pack directory, and leaves
// those live writers hold, which then finish as usual.
TEST(StorageOpenTest, OpenRemovesOnlyWhatDeadWritersLeft) {
  testing::TempDir tmp;
  testing::make_dirs(tmp / "tree");
  const std::string base = tmp / "base";
  auto first = open_storage(tmp / "tree", config_for(base, "u"));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const std::string shadow = base + "/codebases/u";
  const std::string shadow_packs = shadow + "/objects/pack";
  const std::string shared_packs = first->shared_root.objects_dir() + "/pack";
  testing::make_dirs(shadow_packs);

  // Live: another program's reference move and index write, and its packs being written.
  testing::make_dirs(shadow + "/refs/quokka/snapshots");
  auto ref_lock = base::LockFile::create(shadow + "/refs/quokka/snapshots/head");
  ASSERT_TRUE(ref_lock);
  ASSERT_TRUE(ref_lock->write(std::string(40, 'a') + "\n"));
  ASSERT_TRUE(ref_lock->close());
  auto index_lock = base::LockFile::create(shadow + "/secondary-index");
  ASSERT_TRUE(index_lock);
  auto shadow_pack = TempFile::create(shadow_packs);
  auto shared_pack = TempFile::create(shared_packs);
  ASSERT_TRUE(shadow_pack && shared_pack);
  // Dead: the temporary packs of a killed writer, and lock files nobody holds.
  const std::vector<std::string> dead = {shadow_packs + "/.tmpDead01", shared_packs + "/.tmpDead02",
                                         shared_packs + "/.tmpDead03"};
  temporaries_of_a_killed_writer(dead);
  for (const char* f : {"refs/heads/main.lock", "packed-refs.lock"}) {
    testing::write_file(shadow + "/" + f, "x");
  }

  auto again = open_storage(tmp / "tree", config_for(base, "u"));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  for (const std::string& path : dead) EXPECT_FALSE(fs::exists(path)) << path;
  for (const char* f : {"refs/heads/main.lock", "packed-refs.lock"}) {
    EXPECT_FALSE(fs::exists(shadow + "/" + f)) << f;
  }
  for (const std::string& path :
       {ref_lock->path(), index_lock->path(), shadow_pack->path(), shared_pack->path()}) {
    EXPECT_TRUE(fs::exists(path)) << path;
  }
  ASSERT_TRUE(std::move(*ref_lock).commit());
  EXPECT_EQ(testing::read_file(shadow + "/refs/quokka/snapshots/head"),
            std::string(40, 'a') + "\n");
  ASSERT_TRUE(std::move(*shared_pack).persist(shared_packs + "/pack-1.pack"));
  EXPECT_TRUE(fs::exists(shared_packs + "/pack-1.pack"));
}

// The user's repository is found at the root only, read and never written.
TEST(StorageOpenTest, UserRepositoryIsOnlyRead) {
  testing::TempDir tmp;
  const std::string repo = tmp / "repo";
  testing::make_dirs(repo + "/sub");
  testing::git(repo, {"init", "-q"});
  testing::write_file(repo + "/sub/f.txt", "hello\n");
  testing::git(repo, {"add", "."});
  testing::git(repo, {"commit", "-q", "-m", "c"});
  testing::git(repo, {"worktree", "add", "-q", tmp / "linked"});
  auto before = listing(repo);

  auto at_root = open_storage(repo, config_for(tmp / "base", "a"));
  ASSERT_TRUE(at_root.has_value()) << at_root.error().message();
  EXPECT_EQ(at_root->shadow.index_path(), repo + "/.git/index");
  auto linked = open_storage(tmp / "linked", config_for(tmp / "base", "b"));
  ASSERT_TRUE(linked.has_value()) << linked.error().message();
  EXPECT_EQ(linked->shadow.work_tree(), tmp / "linked");
  EXPECT_EQ(canonical(*linked->shadow.index_path()),
            canonical(repo + "/.git/worktrees/linked") + "/index");
  auto in_sub = open_storage(repo + "/sub", config_for(tmp / "base", "c"));
  ASSERT_TRUE(in_sub.has_value()) << in_sub.error().message();
  EXPECT_FALSE(in_sub->shadow.index_path().has_value()) << "no search upwards";

  EXPECT_EQ(listing(repo), before);
}

// A storage open that must fail: where, with which settings, and the error it must give.
struct Refusal {
  std::string_view what;
  std::string root, base, uuid;
  std::string debug_prefix, message_prefix;
};

// Opens `c` and expects its error; an existing root is left as it was.
void expect_refused(const Refusal& c) {
  SCOPED_TRACE(c.what);
  const bool root_exists = fs::exists(c.root);
  const auto before = root_exists ? listing(c.root) : std::map<std::string, std::string>{};
  auto opened = open_storage(c.root, config_for(c.base, c.uuid));
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().debug().starts_with(c.debug_prefix)) << opened.error().debug();
  EXPECT_TRUE(opened.error().message().starts_with(c.message_prefix)) << opened.error().message();
  if (root_exists) {
    EXPECT_EQ(listing(c.root), before);
  }
}

// Bad settings and unusable repositories are each the error the caller expects, and nothing is
// written to the user's tree. A root that is no repository at all is not an error.
TEST(StorageOpenTest, RefusesBadSettingsAndUnusableRepositories) {
  testing::TempDir tmp;
  // A Git directory git finds but cannot read: its "commondir" is empty.
  testing::make_dirs(tmp / "broken");
  testing::write_file(tmp / "broken/.git", "gitdir: ../broken-git-dir\n");
  testing::write_file(tmp / "broken-git-dir/HEAD", "ref: refs/heads/main\n");
  testing::write_file(tmp / "broken-git-dir/commondir", "");
  testing::make_dirs(tmp / "plain/dir");
  testing::write_file(tmp / "plain/dir/f.txt", "x");
  testing::write_file(tmp / "base-is-a-file", "");
  // A shadow repository that names a common directory that is not there does not open.
  testing::write_file(tmp / "base/codebases/stray/commondir", "../nowhere\n");
  // Storage that cannot be laid out: a file where "objects" belongs, a directory where HEAD does.
  testing::write_file(tmp / "base/codebases/no-objects/objects", "");
  testing::make_dirs(tmp / "base/codebases/no-head/HEAD/x");

  const Refusal cases[] = {
      {"empty base_dir", tmp / "plain", "", "u", "Config(MissingBaseDir)",
       "base_dir must be set in SnapshotterConfig"},
      {"empty codebase_uuid", tmp / "plain", tmp / "base", "", "Config(MissingCodebaseUuid)",
       "codebase_uuid must be set in SnapshotterConfig"},
      {"unreadable Git directory", tmp / "broken", tmp / "base", "u", "Repository(Discover(",
       "failed to discover repository: "},
      {"missing root", tmp / "missing", tmp / "base", "u", "Io(", "I/O error: "},
      {"base_dir is a file", tmp / "plain", tmp / "base-is-a-file", "u", "Io(", "I/O error: "},
      {"shadow repository does not open", tmp / "plain", tmp / "base", "stray", "Repository(Open(",
       "failed to open repository: "},
      {"objects cannot be created", tmp / "plain", tmp / "base", "no-objects", "Io(",
       "I/O error: "},
      {"HEAD cannot be written", tmp / "plain", tmp / "base", "no-head", "Io(", "I/O error: "},
  };
  for (const auto& c : cases) expect_refused(c);
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));

  // The plain directory opens without a user repository and stays as it was.
  const auto before = listing(tmp / "plain");
  auto plain = open_storage(tmp / "plain", config_for(tmp / "base", "plain"));
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_FALSE(plain->shadow.index_path().has_value());
  EXPECT_EQ(listing(tmp / "plain"), before);
}

// A repository that another user owns is refused as git refuses it, and nothing is written to it.
TEST(StorageOpenTest, RefusesARepositoryOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  testing::TempDir tmp;
  testing::make_dirs(tmp / "foreign");
  testing::git(tmp / "foreign", {"init", "-q"});
  testing::write_file(tmp / "foreign/f.txt", "x");
  ASSERT_EQ(testing::run({"chown", "-R", "12345:12345", tmp / "foreign"}).status, 0);
  expect_refused({"foreign-owned repository", tmp / "foreign", tmp / "base", "u",
                  "Repository(Discover(",
                  "failed to discover repository: detected dubious ownership"});
}

// A ".git" that git itself refuses as a repository (a stray `mkdir .git`, an interrupted
// `git init`, a ".git" file naming nothing) leaves a tree that opens as no repository, as git
// sees it, instead of one that never opens.
TEST(StorageOpenTest, RootWithAGitDirGitRefusesOpensAsNoRepository) {
  testing::TempDir tmp;
  testing::make_dirs(tmp / "empty/.git");
  testing::make_dirs(tmp / "interrupted/.git/objects");
  testing::make_dirs(tmp / "interrupted/.git/refs");
  testing::make_dirs(tmp / "dangling");
  testing::write_file(tmp / "dangling/.git", "gitdir: ../nowhere\n");
  for (const char* tree : {"empty", "interrupted", "dangling"}) {
    SCOPED_TRACE(tree);
    const std::string root = tmp / tree;
    testing::write_file(root + "/f.txt", "x");
    auto r = testing::git_may_fail(root, {"rev-parse", "--git-dir"}, {},
                                   {"GIT_CEILING_DIRECTORIES=" + tmp.path()});
    EXPECT_NE(r.status, 0) << "git takes it as a repository: " << r.out;
    const auto before = listing(root);
    auto opened = open_storage(root, config_for(tmp / "base", tree));
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    EXPECT_FALSE(opened->shadow.index_path().has_value());
    EXPECT_EQ(opened->shadow.work_tree(), root);
    EXPECT_EQ(listing(root), before);
  }
}

// A root that is no repository reads no objects of a repository of its own, but the submodules
// it holds are still found and their objects read.
TEST(StorageOpenTest, NonRepositoryRootStillFindsSubmodules) {
  testing::TempDir tmp;
  const std::string root = tmp / "plain";
  testing::make_repo_with_file(root + "/sub", "s.txt", "in the submodule\n");
  testing::write_file(root + "/.gitmodules", "[submodule \"sub\"]\n\tpath = sub\n\turl = x\n");
  std::string blob = testing::git(root + "/sub", {"rev-parse", "HEAD:s.txt"}).out;
  blob.pop_back();
  const auto before = listing(root);

  auto opened = open_storage(root, config_for(tmp / "base", "u"));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  ShadowRepo& shadow = opened->shadow;
  EXPECT_FALSE(shadow.index_path().has_value());
  EXPECT_EQ(shadow.work_tree(), root);
  ASSERT_EQ(shadow.submodules().size(), 1u);
  EXPECT_EQ(shadow.submodules()[0].path.str(), "sub");
  EXPECT_EQ(shadow.borrow_external()->source_count(), 2u) << "the submodule and the blob store";
  EXPECT_TRUE(shadow.exists(*git::ObjectId::from_hex(blob)));
  EXPECT_EQ(listing(root), before);
}

std::string rev(const std::string& dir, const std::string& what) {
  std::string out = testing::git(dir, {"rev-parse", what}).out;
  out.pop_back();
  return out;
}

// A snapshot of a clone with a submodule: its commit, trees and new blobs go to the shadow
// repository, file contents stay in the user's repository and the blob store, and git accepts
// the result once it is told where those live.
TEST(StorageOpenTest, SnapshotCommitPassesGitFsck) {
  testing::TempDir tmp;
  const std::string sub = tmp / "sub", user = tmp / "user", clone = tmp / "clone";
  testing::make_dirs(sub);
  testing::git(sub, {"init", "-q"});
  testing::write_file(sub + "/s.txt", "in the submodule\n");
  testing::git(sub, {"add", "."});
  testing::git(sub, {"commit", "-q", "-m", "sub"});
  testing::make_dirs(user);
  testing::git(user, {"init", "-q"});
  testing::write_file(user + "/f.txt", "user file\n");
  testing::git(user, {"add", "."});
  testing::git(user, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub, "sub"});
  testing::git(user, {"commit", "-q", "-m", "user"});
  testing::git(tmp.path(), {"-c", "protocol.file.allow=always", "clone", "-q",
                            "--recurse-submodules", user, clone});

  auto opened = open_storage(clone, config_for(tmp / "base", "cb-1"));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  ShadowRepo& shadow = opened->shadow;
  EXPECT_EQ(shadow.index_path(), clone + "/.git/index");

  // A blob of the blob store, as file ingest would have written it.
  PackWriter store(opened->shared_root.objects_dir() + "/pack", std::nullopt);
  git::ObjectId stored =
      store.write_object_from_slice(git::ObjectKind::kBlob, "from the blob store\n").value();
  ASSERT_TRUE(std::move(store).finish().has_value());

  auto id = [](const std::string& hex) { return *git::ObjectId::from_hex(hex); };
  git::ObjectId fresh = shadow.write_deduped(git::ObjectKind::kBlob, "made in memory\n").value();
  git::ObjectId dir = shadow
                          .write_deduped(git::ObjectKind::kTree,
                                         git::encode_tree({{git::kModeBlob, "new.txt", fresh}}))
                          .value();
  git::ObjectId root =
      shadow
          .write_deduped(git::ObjectKind::kTree,
                         git::encode_tree({
                             {git::kModeBlob, "f.txt", id(rev(clone, "HEAD:f.txt"))},
                             {git::kModeBlob, ".gitmodules", id(rev(clone, "HEAD:.gitmodules"))},
                             {git::kModeGitlink, "sub", id(rev(clone, "HEAD:sub"))},
                             {git::kModeTree, "dir", dir},
                             {git::kModeBlob, "store.txt", stored},
                         }))
          .value();
  git::Signature sig{"vorlan", "vorlan@localhost", 1700000000, 0};
  git::ObjectId commit =
      shadow
          .write_deduped(git::ObjectKind::kCommit,
                         git::encode_commit({.tree = root,
                                             .author = sig,
                                             .committer = sig,
                                             .message = "quokka-snapshot\n\n{\"v\":1}\n"}))
          .value();
  EXPECT_TRUE(shadow.exists(id(rev(clone, "HEAD:f.txt")))) << "in the user's repository";
  ASSERT_EQ(shadow.submodules().size(), 1u);
  EXPECT_EQ(shadow.submodules()[0].path.str(), "sub");
  EXPECT_TRUE(shadow.exists(id(rev(clone + "/sub", "HEAD:s.txt")))) << "in the submodule";
  EXPECT_TRUE(shadow.exists(stored)) << "in the blob store, found by the first miss's rescan";
  auto pack = shadow.flush_to_pack();
  ASSERT_TRUE(pack.has_value() && pack->has_value());
  ASSERT_TRUE(
      shadow.update_ref_cas("refs/quokka/snapshots/head", std::nullopt, commit).has_value());

  const std::string copy = tmp / "copy";
  ASSERT_EQ(testing::run({"cp", "-a", shadow.shadow_dir(), copy}).status, 0);
  testing::write_file(copy + "/HEAD", "ref: refs/heads/main\n");
  testing::write_file(copy + "/objects/info/alternates",
                      opened->shared_root.objects_dir() + "\n" + clone + "/.git/objects\n");
  auto fsck = testing::git(copy, {"fsck", "--full", "--strict", "--no-dangling"});
  EXPECT_EQ(fsck.err.find("missing"), std::string::npos) << fsck.err;
  EXPECT_EQ(testing::git(copy, {"log", "--format=%H %s", "refs/quokka/snapshots/head"}).out,
            commit.hex() + " quokka-snapshot\n");
  EXPECT_EQ(testing::git(copy, {"cat-file", "blob", "refs/quokka/snapshots/head:store.txt"}).out,
            "from the blob store\n");

  // Once git packs the references of the copy, they are read from "packed-refs".
  testing::git(copy, {"pack-refs", "--all"});
  ASSERT_FALSE(fs::exists(copy + "/refs/quokka/snapshots/head"));
  ShadowRepo packed(copy, clone, std::nullopt);
  EXPECT_EQ(packed.get_ref_target("refs/quokka/snapshots/head").value(), commit);
}

}  // namespace
}  // namespace vorlan::storage
