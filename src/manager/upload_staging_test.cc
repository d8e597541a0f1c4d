#include "src/manager/upload_staging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "src/base/file_lock.h"
#include "src/base/temp_file.h"
#include "src/engine/snapshotter.h"
#include "src/git/commit.h"
#include "src/git/tree.h"
#include "tests/support/testing.h"

namespace vorlan::manager {
namespace {

namespace fs = std::filesystem;
using git::ObjectId;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A user repository with committed files, and the engine of a codebase on it, opened as the
// manager opens one; every snapshot records its metadata with the ignore-configuration blob.
class Codebase {
 public:
  explicit Codebase(bool start = true) {
    testing::make_dirs(root());
    testing::git(root(), {"init", "-q"});
    testing::write_file(root() + "/a.txt", "alpha\n");
    testing::write_file(root() + "/dir/b.txt", "bravo\n");
    testing::write_file(root() + "/dir/sub/c.txt", "charlie\n");
    // Dated well before the index, so that git's index entries are not racy and the engine
    // takes their blobs from the user's repository instead of reading the files.
    testing::run({"touch", "-d", "@1600000000", root() + "/a.txt", root() + "/dir/b.txt",
                  root() + "/dir/sub/c.txt"});
    testing::git(root(), {"add", "-A"});
    testing::git(root(), {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "c"});
    SnapshotterConfig config =
        SnapshotterConfig::for_codebase(tmp_ / "base", "uuid-1", IgnoreConfig{}, nullptr);
    auto opened = engine::Snapshotter::open(
        root(), std::move(config), ignore::UserEnv{.home = tmp_ / "home", .xdg_config_home = {}});
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    s = std::move(*opened);
    if (start) {
      auto started = s->startup(options());
      EXPECT_TRUE(started.has_value()) << started.error().message();
    }
  }

  static engine::SnapshotOptions options() {
    engine::SnapshotOptions o = engine::SnapshotOptions::defaults();
    o.message = to_commit_message_spec(SnapshotMetadataV1{SnapshotReason::manual()});
    return o;
  }

  std::string root() const { return tmp_ / "repo"; }
  std::string shadow() const { return s->shadow.shadow_dir(); }
  std::string staging() const { return staging_dir(shadow()); }
  void write(const std::string& rel, const std::string& body) {
    testing::write_file(root() + "/" + rel, body);
  }

  // One full snapshot pass over the working tree as it is now.
  ObjectId snap() {
    s->needs_full_scan = true;
    auto r = s->snapshot(options());
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? r->commit_id : ObjectId();
  }

  std::optional<ObjectId> ref(std::string_view name) {
    return s->shadow.get_ref_target(name).value();
  }
  // git's reading of a reference of the shadow repository.
  std::string git_ref(std::string_view name) {
    auto r = testing::git_may_fail(scratch(), {"rev-parse", "-q", "--verify", std::string(name)});
    return r.status == 0 ? trimmed(r.out) : "";
  }
  void set_mark(const ObjectId& id) { ASSERT_TRUE(s->shadow.set_ref(kRegisteredRef, id)); }

  // A commit written straight into the shadow repository on top of the head, which moves to it.
  ObjectId add_commit(const ObjectId& tree, const std::string& message) {
    git::Commit c;
    c.tree = tree;
    c.message = message;
    auto head = ref(kHeadRef);
    if (head) c.parents.push_back(*head);
    c.author = c.committer = git::Signature{"quokka", "", 1700000000, 0};
    auto id = s->shadow.write_deduped(git::ObjectKind::kCommit, git::encode_commit(c)).value();
    EXPECT_TRUE(s->shadow.flush_to_pack().has_value());
    EXPECT_TRUE(s->shadow.update_ref_cas(kHeadRef, head, id).has_value());
    return id;
  }
  ObjectId head_tree() { return s->shadow.get_commit_tree_id(*ref(kHeadRef)).value(); }
  std::string head_message() {
    return git::parse_commit(s->shadow.objects().find(*ref(kHeadRef)).value()->bytes)->message;
  }

  // A scratch repository that reads the shadow repository's, the blob store's and the user's
  // objects, and the shadow repository's references (the shadow repository itself has no HEAD
  // between runs, so git does not take it for a repository).
  std::string scratch() {
    const std::string dir = tmp_ / "scratch.git";
    if (!fs::exists(dir)) {
      testing::git(tmp_.path(), {"init", "-q", "--bare", dir});
      testing::write_file(
          dir + "/objects/info/alternates",
          shadow() + "/objects\n" + s->blob_objects_dir + "\n" + root() + "/.git/objects\n");
      fs::remove_all(dir + "/refs");
      testing::make_dirs(shadow() + "/refs");
      fs::create_directory_symlink(shadow() + "/refs", dir + "/refs");
    }
    return dir;
  }

  std::unique_ptr<engine::Snapshotter> s;

 private:
  testing::TempDir tmp_;
};

// Everything git says a staged pack must be: a sound pack, exactly the objects the new commits
// need beyond the mark's tree (the ignore blobs their messages name included), digests and name
// as the file system reads them, and the commit list of the first-parent range.
void expect_matches_git(Codebase& cb, const PackfileResult& r,
                        const std::optional<ObjectId>& mark) {
  const std::string scratch = cb.scratch();
  const std::string idx = r.path.substr(0, r.path.size() - 5) + ".idx";
  // Snapshot trees hold the captured ".git" directory, which git's checks of a checkout refuse;
  // every other check stays strict.
  testing::git(scratch,
               {"index-pack", "--strict=hasDotgit=ignore", "-o", scratch + "/check.idx", r.path});

  std::set<std::string> listed;
  for (const std::string& line : lines_of(testing::git(scratch, {"verify-pack", "-v", idx}).out)) {
    if (line.size() > 41 && line[40] == ' ' && ObjectId::from_hex(line.substr(0, 40))) {
      listed.insert(line.substr(0, 40));
    }
  }

  const std::string range = mark ? mark->hex() + ".." + r.head.hex() : r.head.hex();
  const std::string log =
      testing::git(scratch, {"log", "--first-parent", "--reverse", "--format=%H %T", range}).out;
  std::vector<std::string> want_commits;
  std::vector<std::string> args = {"rev-list", "--objects", "--no-walk"};
  {
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      want_commits.push_back(line);
      args.push_back(line.substr(0, 40));
    }
  }
  std::set<std::string> want;
  for (const std::string& line : lines_of(testing::git(scratch, args).out)) {
    want.insert(line.substr(0, 40));
  }
  for (const std::string& c : want_commits) {
    const std::string body = testing::git(scratch, {"cat-file", "commit", c.substr(0, 40)}).out;
    const size_t at = body.find("\"ignoreBlobId\":\"");
    if (at != std::string::npos) want.insert(body.substr(at + 16, 40));
  }
  if (mark) {
    want.erase(trimmed(testing::git(scratch, {"rev-parse", mark->hex() + "^{tree}"}).out));
    for (const std::string& line :
         lines_of(testing::git(scratch, {"ls-tree", "-r", "-t", mark->hex()}).out)) {
      want.erase(line.substr(line.find(' ', 7) + 1, 40));
    }
  }
  EXPECT_EQ(listed, want);

  EXPECT_EQ(testing::run({"sha256sum", r.path}).out.substr(0, 64), git::sha256_hex(r.sha256));
  EXPECT_EQ(trimmed(testing::run({"stat", "-c", "%s", r.path}).out), std::to_string(r.size));
  EXPECT_EQ(fs::path(r.path).filename().string(), "pack-" + r.pack_id.hex() + ".pack");
  EXPECT_EQ(fs::path(r.path).parent_path().string(), cb.staging());

  ASSERT_EQ(r.commits.size(), want_commits.size());
  for (size_t i = 0; i < r.commits.size(); ++i) {
    const CommitInfo& c = r.commits[i];
    EXPECT_EQ(c.commit_id.hex() + " " + c.tree_id.hex(), want_commits[i]);
    const std::string body = testing::git(scratch, {"cat-file", "commit", c.commit_id.hex()}).out;
    EXPECT_EQ(c.metadata, parse_metadata_from_message(body.substr(body.find("\n\n") + 2)));
    EXPECT_TRUE(c.metadata.has_value());
  }
  EXPECT_EQ(r.head, r.commits.back().commit_id);
  EXPECT_EQ(r.base, mark);
}

// The staged pack of each history holds exactly what git computes for the range above the mark.
TEST(GeneratePackfileTest, StagesWhatGitComputes) {
  const struct {
    std::string_view what;
    // Builds the history; returns the mark to set, if any.
    std::function<std::optional<ObjectId>(Codebase&)> build;
    size_t commits;
  } cases[] = {
      {"no mark",
       [](Codebase& cb) {
         cb.write("new.txt", "new file\n");
         cb.snap();
         return std::optional<ObjectId>();
       },
       2},
      {"mark one snapshot behind",
       [](Codebase& cb) {
         const ObjectId mark = *cb.ref(kHeadRef);
         cb.write("dir/b.txt", "bravo, changed\n");
         cb.snap();
         return std::optional<ObjectId>(mark);
       },
       1},
      {"a file changed and changed back",
       [](Codebase& cb) {
         const ObjectId mark = *cb.ref(kHeadRef);
         cb.write("dir/sub/c.txt", "charlie in between, longer\n");
         cb.snap();
         cb.write("dir/sub/c.txt", "charlie\n");
         cb.snap();
         return std::optional<ObjectId>(mark);
       },
       2},
      {"a gitlink",
       [](Codebase& cb) {
         const ObjectId mark = *cb.ref(kHeadRef);
         auto entries =
             git::parse_tree(cb.s->shadow.objects().find(cb.head_tree()).value()->bytes).value();
         entries.push_back(git::TreeEntry{git::kModeGitlink, "vendored",
                                          *ObjectId::from_hex(std::string(40, '7'))});
         const ObjectId tree =
             cb.s->shadow.write_deduped(git::ObjectKind::kTree, git::encode_tree(entries)).value();
         cb.add_commit(tree, cb.head_message());
         return std::optional<ObjectId>(mark);
       },
       1},
      {"a tree unchanged since the mark",
       [](Codebase& cb) {
         const ObjectId mark = *cb.ref(kHeadRef);
         cb.snap();
         return std::optional<ObjectId>(mark);
       },
       1},
      {"a new ignore configuration",
       [](Codebase& cb) {
         const ObjectId mark = *cb.ref(kHeadRef);
         cb.write(".gitignore", "*.log\n");
         cb.write("x.log", "ignored\n");
         cb.snap();
         return std::optional<ObjectId>(mark);
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Codebase cb;
    const std::optional<ObjectId> mark = c.build(cb);
    if (mark) cb.set_mark(*mark);
    auto r = generate_packfile(cb.s->shadow);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->commits.size(), c.commits);
    expect_matches_git(cb, **r, mark);
    EXPECT_EQ(cb.git_ref(kHeadRef), (*r)->head.hex());  // no reference moved
    EXPECT_EQ(cb.git_ref(kRegisteredRef), mark ? mark->hex() : "");
  }
}

// No head, or a head that is the mark: nothing is staged.
TEST(GeneratePackfileTest, NothingToUpload) {
  Codebase unstarted(/*start=*/false);
  auto none = generate_packfile(unstarted.s->shadow);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(files_in(unstarted.staging()), std::vector<std::string>());

  Codebase cb;
  cb.set_mark(*cb.ref(kHeadRef));
  auto same = generate_packfile(cb.s->shadow);
  ASSERT_TRUE(same.has_value()) << same.error().message();
  EXPECT_FALSE(same->has_value());
  EXPECT_EQ(files_in(cb.staging()), std::vector<std::string>());
}

// A backlog longer than one pack goes up in batches, each tip marked in turn; a chain past the
// walk cap is refused with the counts.
TEST(GeneratePackfileTest, LongBacklogGoesUpInBatches) {
  Codebase cb;
  const ObjectId registered = *cb.ref(kHeadRef);
  cb.set_mark(registered);
  const ObjectId tree = cb.head_tree();
  const std::string message = cb.head_message();
  // 25,000 trivial commits in one go, as one job would write them.
  std::vector<ObjectId> chain;
  {
    ObjectId parent = registered;
    for (int i = 0; i < 25'000; ++i) {
      git::Commit c;
      c.tree = tree;
      c.parents = {parent};
      c.author = c.committer = git::Signature{"quokka", "", 1700000000 + i, 0};
      c.message = message;
      parent = cb.s->shadow.write_deduped(git::ObjectKind::kCommit, git::encode_commit(c)).value();
      chain.push_back(parent);
    }
    ASSERT_TRUE(cb.s->shadow.flush_to_pack().has_value());
    ASSERT_TRUE(cb.s->shadow.update_ref_cas(kHeadRef, registered, chain.back()).has_value());
  }

  auto capped = generate_packfile(cb.s->shadow, StagingLimits{.chain_walk_cap = 24'999});
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().message(),
            "Chain walk exceeded depth limit: walked 25000 commits (limit: 24999). A protocol ref "
            "may be corrupted.");
  auto capped_mark =
      mark_registered(cb.s->shadow, chain.front().hex(), StagingLimits{.chain_walk_cap = 100});
  ASSERT_FALSE(capped_mark.has_value());
  EXPECT_EQ(capped_mark.error().message(),
            "Chain walk exceeded depth limit: walked 101 commits (limit: 100). A protocol ref may "
            "be corrupted.");
  EXPECT_EQ(files_in(cb.staging()), std::vector<std::string>());

  size_t done = 0;
  for (size_t batch : {size_t{10'000}, size_t{10'000}, size_t{5'000}}) {
    SCOPED_TRACE(done);
    auto r = generate_packfile(cb.s->shadow);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(r->has_value());
    const PackfileResult& pack = **r;
    ASSERT_EQ(pack.commits.size(), batch);
    EXPECT_EQ(pack.commits.front().commit_id, chain[done]);
    EXPECT_EQ(pack.head, chain[done + batch - 1]);
    EXPECT_EQ(pack.base, done == 0 ? registered : chain[done - 1]);
    auto marked = mark_registered(cb.s->shadow, pack.head.hex());
    ASSERT_TRUE(marked.has_value()) << marked.error().message();
    EXPECT_EQ(*marked, AdvanceResult::kAdvanced);
    EXPECT_EQ(cb.git_ref(kRegisteredRef), pack.head.hex());
    ASSERT_TRUE(cleanup_packfile(cb.s->shadow, pack.path).has_value());
    done += batch;
  }
  auto rest = generate_packfile(cb.s->shadow);
  ASSERT_TRUE(rest.has_value()) << rest.error().message();
  EXPECT_FALSE(rest->has_value());
  EXPECT_EQ(files_in(cb.staging()), std::vector<std::string>());
}

// Failures stage nothing and move no reference: a head whose tree is nowhere, a mark off the
// chain, an object of the user's repository that vanished (and staging works once it is back).
TEST(GeneratePackfileTest, FailuresStageNothing) {
  {
    Codebase cb;
    const ObjectId mark = *cb.ref(kHeadRef);
    cb.set_mark(mark);
    const ObjectId head = cb.add_commit(*ObjectId::from_hex(std::string(40, '5')), "broken");
    auto r = generate_packfile(cb.s->shadow);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Corrupt state: Cannot read tree hash for commit " + head.hex());
    EXPECT_EQ(files_in(cb.staging()), std::vector<std::string>());
    EXPECT_EQ(cb.git_ref(kRegisteredRef), mark.hex());
  }
  {
    Codebase cb;
    const ObjectId start = *cb.ref(kHeadRef);
    cb.add_commit(cb.head_tree(), cb.head_message());
    // A mark on a line of its own, never below the head.
    git::Commit side;
    side.tree = cb.head_tree();
    side.parents = {start};
    side.author = side.committer = git::Signature{"other", "", 1, 0};
    side.message = "side";
    const ObjectId off =
        cb.s->shadow.write_deduped(git::ObjectKind::kCommit, git::encode_commit(side)).value();
    ASSERT_TRUE(cb.s->shadow.flush_to_pack().has_value());
    cb.set_mark(off);
    auto r = generate_packfile(cb.s->shadow);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Corrupt state: base commit " + off.hex() +
                                       " not found on first-parent chain of " +
                                       cb.ref(kHeadRef)->hex());
    EXPECT_EQ(files_in(cb.staging()), std::vector<std::string>());
  }
  {
    Codebase cb;  // no mark: every blob goes up, "a.txt" reused from the user's index
    const std::string blob = trimmed(testing::git(cb.root(), {"rev-parse", "HEAD:a.txt"}).out);
    const std::string loose =
        cb.root() + "/.git/objects/" + blob.substr(0, 2) + "/" + blob.substr(2);
    const std::string kept = testing::read_file(loose);
    const std::string head = cb.git_ref(kHeadRef);
    ASSERT_EQ(::unlink(loose.c_str()), 0);
    auto r = generate_packfile(cb.s->shadow);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("Pack build error: object lookup failed: "))
        << r.error().message();
    EXPECT_EQ(files_in(cb.staging()), std::vector<std::string>());
    EXPECT_EQ(cb.git_ref(kHeadRef), head);
    EXPECT_EQ(cb.git_ref(kRegisteredRef), "");

    testing::write_file(loose, kept);
    auto again = generate_packfile(cb.s->shadow);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    ASSERT_TRUE(again->has_value());
    expect_matches_git(cb, **again, std::nullopt);
  }
}

// Every outcome of moving the mark, each checked against git's reading of the reference.
TEST(MarkRegisteredTest, Outcomes) {
  Codebase cb;
  const ObjectId s0 = *cb.ref(kHeadRef);
  const ObjectId s1 = cb.add_commit(cb.head_tree(), "one");
  const ObjectId s2 = cb.add_commit(cb.head_tree(), "two");
  const ObjectId s3 = cb.add_commit(cb.head_tree(), "three");
  git::Commit side;
  side.tree = cb.head_tree();
  side.parents = {s1};
  side.author = side.committer = git::Signature{"other", "", 1, 0};
  const ObjectId off =
      cb.s->shadow.write_deduped(git::ObjectKind::kCommit, git::encode_commit(side)).value();
  ASSERT_TRUE(cb.s->shadow.flush_to_pack().has_value());
  const std::string head_file = cb.shadow() + "/" + std::string(kHeadRef);
  const std::string mark_file = cb.shadow() + "/" + std::string(kRegisteredRef);
  std::optional<FileLock> holder;  // a live writer's lock on the mark

  const struct {
    std::string_view what;
    std::function<void()> before;
    std::string commit;
    std::string want;  // the result's name, or the error's text
    std::string mark;  // git's reading of the mark afterwards
  } cases[] = {
      {"no head", [&] { fs::rename(head_file, head_file + ".away"); }, s0.hex(), "NotOnHead", ""},
      {"the head, no mark yet", [&] { fs::rename(head_file + ".away", head_file); }, s2.hex(),
       "Advanced", s2.hex()},
      {"the same commit", [] {}, s2.hex(), "AlreadyRegistered", s2.hex()},
      {"an older snapshot", [] {}, s1.hex(), "AlreadyRegistered", s2.hex()},
      {"off the chain", [] {}, off.hex(), "NotOnHead", s2.hex()},
      {"forward to the head", [] {}, s3.hex(), "Advanced", s3.hex()},
      {"a mark that is no ancestor", [&] { cb.set_mark(off); }, s3.hex(), "NotOnHead", off.hex()},
      {"39 digits, nothing read", [&] { testing::write_file(head_file, "garbage\n"); },
       s3.hex().substr(0, 39),
       "Invalid object id: expected 40 hexadecimal digits, got 39 characters", off.hex()},
      {"a non-hexadecimal character", [] {}, s3.hex().substr(0, 39) + "g",
       "Invalid object id: invalid hexadecimal character g at position 39", off.hex()},
      {"an unreadable head", [] {}, s3.hex(),
       "Snapshot engine error: failed to read reference refs/quokka/snapshots/head", off.hex()},
      {"a held lock",
       [&] {
         testing::write_file(head_file, s3.hex() + "\n");
         cb.set_mark(s1);
         holder = std::move(**FileLock::try_acquire(mark_file + ".lock"));
       },
       s3.hex(), "Snapshot engine error: failed to update reference " + std::string(kRegisteredRef),
       s1.hex()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    auto r = mark_registered(cb.s->shadow, c.commit);
    std::string got;
    if (!r) {
      got = r.error().message();
    } else {
      got = *r == AdvanceResult::kAdvanced            ? "Advanced"
            : *r == AdvanceResult::kAlreadyRegistered ? "AlreadyRegistered"
                                                      : "NotOnHead";
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(cb.git_ref(kRegisteredRef), c.mark);
  }
}

// Removal of staged packs: only inside the upload directory, only ".pack" and ".idx", the pack
// first, and files already gone count as removed.
TEST(RemovePackfileTest, Cases) {
  testing::TempDir tmp;
  const std::string up = tmp / "up";
  testing::make_dirs(up);
  testing::make_dirs(tmp / "other");
  fs::create_directory_symlink(up, tmp / "into-up");
  fs::create_directory_symlink(tmp / "other", up + "/out");
  auto stage = [&](const std::string& dir, const std::string& stem) {
    testing::write_file(dir + "/" + stem + ".pack", "P");
    testing::write_file(dir + "/" + stem + ".idx", "I");
  };
  stage(up, "pack-a");
  stage(up, "pack-b");
  stage(up, "pack-c");
  stage(up, "x.PACK");
  stage(tmp / "other", "pack-a");
  // A pack that cannot be deleted (a directory with something in it): its index must stay.
  testing::write_file(up + "/pack-d.pack/keep", "");
  testing::write_file(up + "/pack-d.idx", "I");

  const struct {
    std::string path;
    std::string error;  // empty: success
    base::IoErrorKind kind = base::IoErrorKind::kOther;
    std::vector<std::string> gone = {};  // files under `up` removed by the call
  } cases[] = {
      {up + "/pack-a.idx", "", {}, {"pack-a.pack", "pack-a.idx"}},
      {up + "/pack-b.pack", "", {}, {"pack-b.pack", "pack-b.idx"}},
      {up + "/pack-a.pack", ""},  // both already gone
      {tmp / "into-up/pack-c.pack", "", {}, {"pack-c.pack", "pack-c.idx"}},
      {"", "Path has no filename: ", base::IoErrorKind::kInvalidInput},
      {"/", "Path has no filename: /", base::IoErrorKind::kInvalidInput},
      {up + "/..", "Path has no filename: " + up + "/..", base::IoErrorKind::kInvalidInput},
      {"pack-a.pack", "Path has no parent directory: pack-a.pack",
       base::IoErrorKind::kInvalidInput},
      {tmp / "missing/pack-a.pack",
       "Cannot resolve parent of " + tmp / "missing/pack-a.pack" +
           ": No such file or directory (os error 2)",
       base::IoErrorKind::kNotFound},
      {tmp / "other/pack-a.pack",
       "Cannot cleanup file outside upload directory root: " + tmp / "other/pack-a.pack",
       base::IoErrorKind::kPermissionDenied},
      {up + "/out/pack-a.pack",
       "Cannot cleanup file outside upload directory root: " + up + "/out/pack-a.pack",
       base::IoErrorKind::kPermissionDenied},
      {up + "/notes.txt", "Path must have .pack or .idx extension: " + up + "/notes.txt",
       base::IoErrorKind::kInvalidInput},
      {up + "/.pack", "Path must have .pack or .idx extension: " + up + "/.pack",
       base::IoErrorKind::kInvalidInput},
      {up + "/x.PACK.pack", "", {}, {"x.PACK.pack", "x.PACK.idx"}},
      {up + "/x.PACK", "Path must have .pack or .idx extension: " + up + "/x.PACK",
       base::IoErrorKind::kInvalidInput},
      {up + "/pack-d.idx", "Is a directory (os error 21)", base::IoErrorKind::kIsADirectory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::vector<std::string> before = files_in(up);
    auto r = remove_packfile(up, c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "I/O error: " + c.error);
      const auto* io = r.error().get<base::IoError>();
      ASSERT_NE(io, nullptr);
      EXPECT_EQ(io->kind(), c.kind);
    }
    std::vector<std::string> want = before;
    std::erase_if(want, [&](const std::string& f) {
      return std::find(c.gone.begin(), c.gone.end(), f) != c.gone.end();
    });
    EXPECT_EQ(files_in(up), want);
  }
  EXPECT_TRUE(fs::exists(up + "/pack-d.idx"));  // the pack goes first
  EXPECT_TRUE(fs::exists(tmp / "other/pack-a.pack"));
}

// The sweep removes regular files only, and a pack an upload holds open stays readable.
TEST(ClearStagingTest, RemovesRegularFilesOnly) {
  testing::TempDir tmp;
  const std::string dir = tmp / "staging";
  testing::write_file(dir + "/pack-1.pack", "pack bytes");
  testing::write_file(dir + "/pack-1.idx", "idx");
  testing::write_file(dir + "/tmp_pack_x", "half");
  testing::write_file(dir + "/nested/keep", "k");
  fs::create_symlink(tmp / "elsewhere", dir + "/link");
  testing::write_file(tmp / "elsewhere", "e");
  std::FILE* open = std::fopen((dir + "/pack-1.pack").c_str(), "rb");
  ASSERT_NE(open, nullptr);
  clear_staging(dir);
  EXPECT_EQ(files_in(dir), (std::vector<std::string>{"link", "nested"}));
  char buf[16] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, open), 10u);
  std::fclose(open);
  EXPECT_TRUE(fs::exists(tmp / "elsewhere"));
  clear_staging(tmp / "missing");  // nothing to do, no failure
}

// Another program on the codebase writing a pack here holds its temporary files under flock:
// they stay, while one a killed writer left (held by no one) goes.
TEST(ClearStagingTest, LeavesTheTemporaryFilesALiveWriterHolds) {
  testing::TempDir tmp;
  const std::string dir = tmp / "staging";
  testing::write_file(dir + "/.tmpDeAd01", "left by a killed writer");
  auto live = base::TempFile::create(dir);
  ASSERT_TRUE(live.has_value());
  const std::string name = fs::path(live->path()).filename().string();
  clear_staging(dir);
  EXPECT_EQ(files_in(dir), (std::vector<std::string>{name}));
}

}  // namespace
}  // namespace vorlan::manager
