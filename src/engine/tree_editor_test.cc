#include "src/engine/tree_editor.h"

#include <unistd.h>

#include <map>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "src/git/sha1.h"
#include "tests/support/testing.h"

namespace vorlan::engine {
namespace {

using git::ObjectId;

// Path -> (mode, id): the whole content of a tree, flattened.
using Flat = std::map<std::string, std::pair<uint32_t, ObjectId>>;

ObjectId blob(std::string_view body) { return *git::hash_object(git::ObjectKind::kBlob, body); }

struct Repo {
  testing::TempDir tmp;
  std::string dir = tmp / "shadow.git";
  Repo() {
    testing::make_dirs(dir);
    testing::git(dir, {"init", "-q", "--bare", "."});
  }

  // The root tree id git computes for `flat` (through a scratch index and write-tree).
  ObjectId git_tree(const Flat& flat) {
    std::string info;
    for (const auto& [path, entry] : flat) {
      info += fmt::format("{:o} {}\t{}\n", entry.first, entry.second.hex(), path);
    }
    const std::string env = "GIT_INDEX_FILE=" + (tmp / "oracle-index");
    ::unlink((tmp / "oracle-index").c_str());
    testing::git(dir, {"update-index", "--add", "--index-info"}, info, {env});
    std::string out = testing::git(dir, {"write-tree", "--missing-ok"}, {}, {env}).out;
    return *ObjectId::from_hex(out.substr(0, 40));
  }
};

std::vector<TreeUpsert> upserts_of(const Flat& flat) {
  std::vector<TreeUpsert> out;
  for (const auto& [path, entry] : flat) {
    out.push_back(TreeUpsert{.path = path, .id = entry.second, .mode = entry.first});
  }
  return out;
}

const Flat kBase = {
    {".gitignore", {git::kModeBlob, blob("*.o\n")}},
    {"README", {git::kModeBlob, blob("read me\n")}},
    {"a-b", {git::kModeBlob, blob("dash\n")}},
    {"a/b/c.txt", {git::kModeBlob, blob("c\n")}},
    {"a/b/d.txt", {git::kModeExecutable, blob("d\n")}},
    {"a/e", {git::kModeSymlink, blob("b/c.txt")}},
    {"a0", {git::kModeBlob, blob("zero\n")}},
    {"lib/only", {git::kModeBlob, blob("only\n")}},
    {"sub", {git::kModeGitlink, blob("not really a commit")}},
};

// The whole tree from sorted entries is git's tree, trees stored and readable.
TEST(TreeEditorTest, FullBuildMatchesGit) {
  Repo repo;
  storage::ShadowObjects objects(repo.dir + "/objects");
  const Flat cases[] = {{}, kBase, {{"deep/er/and/deeper/x", {git::kModeBlob, blob("x")}}}};
  for (const Flat& flat : cases) {
    SCOPED_TRACE(flat.size());
    auto ups = upserts_of(flat);
    auto id = build_full_tree(objects, ups);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    EXPECT_EQ(*id, repo.git_tree(flat));
  }
}

// Zero ids never reach a tree; a directory left with nothing is not written.
TEST(TreeEditorTest, FullBuildLeavesOutZeroIds) {
  Repo repo;
  storage::ShadowObjects objects(repo.dir + "/objects");
  Flat flat = kBase;
  std::vector<TreeUpsert> ups = upserts_of(flat);
  ups.push_back(TreeUpsert{.path = "z/zero", .id = ObjectId(), .mode = git::kModeBlob});
  ups.insert(ups.begin() + 1,
             TreeUpsert{.path = "README0", .id = ObjectId(), .mode = git::kModeBlob});
  auto id = build_full_tree(objects, ups);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, repo.git_tree(flat));
}

// Each edit list applied to the base gives git's tree of the edited content.
TEST(TreeEditorTest, EditsMatchGit) {
  const ObjectId fresh = blob("fresh\n");
  struct Edit {
    bool remove;
    std::string path;
    uint32_t mode = git::kModeBlob;
  };
  const struct {
    std::string_view name;
    std::vector<Edit> edits;
    Flat expected;  // filled from kBase below when empty and `from_base`
  } cases[] = {
      {"modify nested", {{false, "a/b/c.txt"}}, {}},
      {"remove a file", {{true, "a/b/d.txt"}}, {}},
      {"remove the last file of a directory", {{true, "lib/only"}}, {}},
      {"remove a directory", {{true, "a"}}, {}},
      {"remove what is not there", {{true, "nope"}, {true, "README/x"}, {true, "a/zz/y"}}, {}},
      {"file becomes a directory", {{true, "README"}, {false, "README/inner"}}, {}},
      {"directory becomes a file", {{true, "a"}, {false, "a"}}, {}},
      {"upsert through a file", {{false, "a-b/x/y"}}, {}},
      {"new deep path", {{false, "n/e/w"}}, {}},
      {"mode change", {{false, "a/e", git::kModeExecutable}}, {}},
      {"remove everything",
       {{true, ".gitignore"},
        {true, "README"},
        {true, "a"},
        {true, "a-b"},
        {true, "a0"},
        {true, "lib"},
        {true, "sub"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo;
    storage::ShadowObjects objects(repo.dir + "/objects");
    auto base_ups = upserts_of(kBase);
    ObjectId base = *build_full_tree(objects, base_ups);
    auto stored = objects.find(base);
    ASSERT_TRUE(stored.has_value() && *stored);
    TreeEditor editor(objects, *git::parse_tree((*stored)->bytes));

    Flat expected = kBase;
    for (const Edit& e : c.edits) {
      if (e.remove) {
        ASSERT_TRUE(editor.remove(e.path).has_value());
        std::erase_if(expected, [&](const auto& kv) {
          return kv.first == e.path || kv.first.starts_with(e.path + "/");
        });
      } else {
        ASSERT_TRUE(editor.upsert({.path = e.path, .id = fresh, .mode = e.mode}).has_value());
        // What stood on the way or below goes.
        std::erase_if(expected, [&](const auto& kv) {
          return kv.first.starts_with(e.path + "/") || e.path.starts_with(kv.first + "/");
        });
        expected[e.path] = {e.mode, fresh};
      }
    }
    auto id = editor.write();
    ASSERT_TRUE(id.has_value()) << id.error().message();
    EXPECT_EQ(*id, repo.git_tree(expected));
  }
}

// remove_file takes a file, a link or a gitlink, and leaves a directory standing at the path with
// everything in it: that is where other paths' files now live.
TEST(TreeEditorTest, RemoveFileLeavesDirectories) {
  const struct {
    std::string path;
    bool removes;
  } cases[] = {
      {"README", true}, {"a/b/c.txt", true}, {"a/e", true},  {"sub", true},
      {"a", false},     {"a/b", false},      {"lib", false}, {"nope", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Repo repo;
    storage::ShadowObjects objects(repo.dir + "/objects");
    auto base_ups = upserts_of(kBase);
    ObjectId base = *build_full_tree(objects, base_ups);
    TreeEditor editor(objects, *git::parse_tree((*objects.find(base))->bytes));
    ASSERT_TRUE(editor.remove_file(c.path).has_value());
    Flat expected = kBase;
    if (c.removes) expected.erase(c.path);
    auto id = editor.write();
    ASSERT_TRUE(id.has_value()) << id.error().message();
    EXPECT_EQ(*id, repo.git_tree(expected));
  }
}

// Edits through a cache that holds the trees of the pass before give git's trees even when the
// store has none of them: the edits read them from the cache only, and the trees they write are
// kept for the next edit, which again needs no store to read them.
TEST(TreeEditorTest, EditsReadTheTreesOfThePassBeforeFromTheCache) {
  Repo repo;
  storage::ShadowObjects objects(repo.dir + "/objects");
  TreeCache cache;
  Flat flat = kBase;
  ObjectId root;
  {
    Repo elsewhere;  // the first pass writes into another store
    storage::ShadowObjects first(elsewhere.dir + "/objects");
    cache.start_pass();
    TreeEditor editor(first, {}, &cache);
    for (const TreeUpsert& u : upserts_of(flat)) ASSERT_TRUE(editor.upsert(u).has_value());
    root = *editor.write();
    cache.end_pass();
  }
  EXPECT_EQ(root, repo.git_tree(flat));
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    cache.start_pass();
    const std::string* base = cache.find(root);
    ASSERT_NE(base, nullptr);
    TreeEditor editor(objects, *git::parse_tree(*base), &cache);
    const std::string path = pass == 0 ? "a/b/c.txt" : "a/b/new";
    const ObjectId fresh = blob("pass " + std::to_string(pass));
    ASSERT_TRUE(editor.upsert({.path = path, .id = fresh, .mode = git::kModeBlob}).has_value());
    ASSERT_TRUE(editor.remove("lib/only").has_value());
    auto id = editor.write();
    ASSERT_TRUE(id.has_value()) << id.error().message();
    cache.end_pass();
    flat[path] = {git::kModeBlob, fresh};
    flat.erase("lib/only");
    EXPECT_EQ(*id, repo.git_tree(flat));
    root = *id;
  }
}

// A subtree that is not in the store fails the edit that enters it.
TEST(TreeEditorTest, MissingSubtreeIsATreeEditError) {
  Repo repo;
  storage::ShadowObjects objects(repo.dir + "/objects");
  const ObjectId ghost = blob("no such tree");
  TreeEditor editor(objects, {git::TreeEntry{.mode = git::kModeTree, .name = "d", .id = ghost}});
  auto r = editor.upsert({.path = "d/x", .id = blob("x"), .mode = git::kModeBlob});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("failed to edit tree: ")) << r.error().message();
  // Untouched directories keep their id without being read.
  TreeEditor other(objects, {git::TreeEntry{.mode = git::kModeTree, .name = "d", .id = ghost}});
  ASSERT_TRUE(other.upsert({.path = "top", .id = blob("t"), .mode = git::kModeBlob}).has_value());
  auto id = other.write();
  ASSERT_TRUE(id.has_value());
  const std::string listing =
      fmt::format("040000 tree {}\td\n100644 blob {}\ttop\n", ghost.hex(), blob("t").hex());
  EXPECT_EQ(id->hex(), testing::git(repo.dir, {"mktree", "--missing"}, listing).out.substr(0, 40));
}

}  // namespace
}  // namespace vorlan::engine
