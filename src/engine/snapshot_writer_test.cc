#include "src/engine/snapshot_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "src/base/io.h"
#include "src/base/metrics.h"
#include "src/base/trace.h"
#include "src/engine/writer_test_fixture.h"
#include "src/git/commit.h"

namespace vorlan::engine {
namespace {

namespace fs = std::filesystem;
using testing_support::WriterFixture;
using vorlan::testing::write_file;

// A small tree with what trips snapshots up: modes, a link, an empty file, a file larger than
// one read, a name that is not UTF-8, ignore rules of three kinds.
void plant_tree(const std::string& root) {
  vorlan::testing::git(root, {"init", "-q", "."});
  write_file(root + "/.gitignore", "build/\n");
  write_file(root + "/README.md", "read me\n");
  write_file(root + "/run.sh", "#!/bin/sh\necho hi\n");
  ::chmod((root + "/run.sh").c_str(), 0755);
  ::symlink("README.md", (root + "/link").c_str());
  write_file(root + "/empty", "");
  write_file(root + "/big.dat", std::string(70 * 1024, 'b'));
  write_file(root + "/caf\xe9.txt", "latin-1 name\n");
  write_file(root + "/.env", "SECRET=1\n");
  write_file(root + "/bundle.zip", "PK");
  write_file(root + "/trace.log", "ignored by an extra pattern\n");
  write_file(root + "/build/out.o", "ignored by .gitignore\n");
  write_file(root + "/src/main.c", "int main() { return 0; }\n");
  write_file(root + "/src/util/helper.c", "void help() {}\n");
  write_file(root + "/lib/only.c", "only\n");
  write_file(root + "/a/x", "x\n");
  write_file(root + "/a/y/z", "z\n");
}

PathSet paths(std::initializer_list<std::string_view> list) {
  PathSet out;
  for (std::string_view p : list) out.insert(*RelPathBuf::try_from_bstr(p));
  return out;
}

void run(const std::string& cwd, const std::string& command) {
  auto r = vorlan::testing::run({"sh", "-c", command}, {}, cwd);
  ASSERT_EQ(r.status, 0) << command << ": " << r.err;
}

// The first snapshot and every step after it, fed as a watcher would report it (for directories
// created, moved or unpacked only the directory's own name), give git's tree of the same files.
TEST(SnapshotWriterTest, TreesMatchGitThroughMutations) {
  WriterFixture f;
  plant_tree(f.root);
  f.open();
  auto first = f.snapshot(SnapshotMode::startup(), true);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->tree_id.hex(), f.oracle_tree());
  EXPECT_EQ(first->tree_strategy, TreeStrategy::kFull);
  EXPECT_TRUE(first->index_written);

  const struct {
    std::string_view name;
    std::string command;
    PathSet changed;
  } steps[] = {
      {"modify", "echo more >> src/main.c", paths({"src/main.c"})},
      {"same size, same second", "printf 'int main() { return 1; }\\n' > src/main.c",
       paths({"src/main.c"})},
      {"chmod +x", "chmod +x README.md", paths({"README.md"})},
      {"delete a directory's last file", "rm lib/only.c", paths({"lib/only.c"})},
      {"file becomes a directory", "rm empty && mkdir -p empty/in && echo e > empty/in/f",
       paths({"empty"})},
      {"directory becomes a file", "rm -r a/y && echo now-a-file > a/y", paths({"a/y"})},
      {"mv of a directory", "mv src source", paths({"src", "source"})},
      {"cp -r", "cp -r source copy", paths({"copy"})},
      {"tar x",
       "mkdir -p ../t/pkg/sub && echo t > ../t/pkg/sub/f && echo n > ../t/pkg/.env && "
       "tar -C ../t -cf ../t.tar pkg && tar -xf ../t.tar",
       paths({"pkg"})},
      {"nothing", "true", paths({})},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    run(f.root, s.command);
    auto r = f.snapshot(SnapshotMode::incremental(s.changed));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->tree_id.hex(), f.oracle_tree());
    EXPECT_EQ(f.head(), r->commit_id);
  }
  // A full pass finds nothing the incremental ones missed.
  auto full = f.snapshot(SnapshotMode::full());
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->tree_id.hex(), f.oracle_tree());
}

// Dates every file of the tree (not .git) in the past, and waits for the second after the one in
// which that moved their status-change times, so that no stat data is racy.
void date_in_the_past(const std::string& root) {
  run(root, "find . -path ./.git -prune -o -exec touch -h -d '2020-01-02 03:04:05' {} +");
  vorlan::testing::wait_for_the_next_second();
}

// A file replaced by a directory, or a directory by a file, with only one side of the change
// reported (the new file below, or the new file alone): the index drops what the new path
// replaces, as git's does, so this pass and every full pass after it give git's tree and the
// index lists git's paths.
TEST(SnapshotWriterTest, FileAndDirectoryTradePlaces) {
  const struct {
    std::string_view name;
    std::string before;
    std::string command;
    PathSet changed;
  } cases[] = {
      {"a file becomes a directory, its new file reported", "echo a > a",
       "rm a && mkdir a && echo b > a/b", paths({"a/b"})},
      {"a nested file becomes a deep directory", "mkdir -p d && echo f > d/f && echo g > d/f.c",
       "rm d/f && mkdir -p d/f/g && echo h > d/f/g/h", paths({"d/f/g/h"})},
      {"a directory becomes a file, the file reported",
       "mkdir -p a/c && echo b > a/b && echo d > a/c/d", "rm -r a && echo a > a", paths({"a"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriterFixture f;
    write_file(f.root + "/keep", "keep\n");
    write_file(f.root + "/a-b", "a dash\n");
    write_file(f.root + "/a.txt", "a dot\n");
    run(f.root, c.before);
    auto first = f.snapshot(SnapshotMode::startup(), true);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_EQ(first->tree_id.hex(), f.oracle_tree());

    run(f.root, c.command);
    // Not racy: a full pass then reads only what the index holds wrongly.
    date_in_the_past(f.root);
    auto changed = f.snapshot(SnapshotMode::incremental(c.changed));
    ASSERT_TRUE(changed.has_value()) << changed.error().message();
    EXPECT_EQ(changed->tree_id.hex(), f.oracle_tree());
    EXPECT_EQ(f.index_listing(), f.git_oracle({"ls-files"}).out);
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      auto full = f.snapshot(SnapshotMode::full());
      ASSERT_TRUE(full.has_value()) << full.error().message();
      EXPECT_EQ(full->tree_id.hex(), f.oracle_tree());
      EXPECT_EQ(f.index_listing(), f.git_oracle({"ls-files"}).out);
    }
  }
}

// The shadow repository, with the object directories it relies on as alternates, is a valid
// repository; the commits are exactly what the snapshot asked for.
TEST(SnapshotWriterTest, ShadowRepositoryPassesFsck) {
  WriterFixture f;
  plant_tree(f.root);
  auto first = f.snapshot(SnapshotMode::startup(), true);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  write_file(f.root + "/src/new.c", "new\n");
  auto second = f.snapshot(SnapshotMode::incremental(paths({"src/new.c"})));
  ASSERT_TRUE(second.has_value()) << second.error().message();

  const std::string copy = f.tmp / "copy.git";
  fs::copy(f.shadow_dir(), copy, fs::copy_options::recursive);
  write_file(copy + "/HEAD", second->commit_id.hex() + "\n");
  write_file(copy + "/objects/info/alternates",
             f.storage->shared_root.objects_dir() + "\n" + f.root + "/.git/objects\n");
  vorlan::testing::git(copy, {"--git-dir=.", "fsck", "--full", "--strict", "--no-dangling"});

  const struct {
    std::string_view name;
    git::ObjectId commit;
    std::string parent_line;
  } cases[] = {
      {"first: no parent", first->commit_id, ""},
      {"second: the first as parent", second->commit_id, "parent " + first->commit_id.hex() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body =
        vorlan::testing::git(copy, {"--git-dir=.", "cat-file", "commit", c.commit.hex()}).out;
    const std::string tree =
        c.commit == first->commit_id ? first->tree_id.hex() : second->tree_id.hex();
    const std::string head = "tree " + tree + "\n" + c.parent_line + "author quokka <> ";
    ASSERT_TRUE(body.starts_with(head)) << body;
    // "author quokka <> SECONDS +HHMM\ncommitter (the same)\n\nquokka-snapshot", no line feed.
    const size_t nl = body.find('\n', head.size());
    const std::string when = body.substr(head.size(), nl - head.size());
    EXPECT_EQ(body.substr(nl + 1), "committer quokka <> " + when + "\n\nquokka-snapshot");
  }
}

// The secondary index file is what git writes for the same tree, entry for entry and stat for
// stat, and its recorded time is the file's.
TEST(SnapshotWriterTest, IndexFileMatchesGit) {
  WriterFixture f;
  plant_tree(f.root);
  date_in_the_past(f.root);
  auto r = f.snapshot(SnapshotMode::startup(), true);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  f.oracle_tree();
  f.git_oracle({"update-index", "--refresh"});

  const std::string ours = f.tmp / "ours-index";
  fs::copy_file(f.shadow_dir() + "/secondary-index", ours);
  auto ls = [&](const std::string& index) {
    return vorlan::testing::git(f.root, {"--git-dir=" + f.oracle, "ls-files", "--stage", "--debug"},
                                {}, {"GIT_INDEX_FILE=" + index})
        .out;
  };
  EXPECT_EQ(ls(ours), ls(f.oracle_index()));
  EXPECT_EQ(f.storage->secondary_index.index_mtime_secs(),
            io::mtime_secs(f.shadow_dir() + "/secondary-index"));
  EXPECT_TRUE(f.storage->secondary_index.index_mtime_secs().has_value());
}

// How the tree is obtained, and what publish does about a parent it cannot use.
TEST(SnapshotWriterTest, TreeStrategies) {
  enum class Setup { kNone, kChange, kParentTreeMissing, kParentTreeNotATree };
  const struct {
    std::string_view name;
    Setup setup;
    bool full_rebuild;
    TreeStrategy expected;
  } cases[] = {
      {"nothing changed: the parent's tree", Setup::kNone, false, TreeStrategy::kReused},
      {"a change: the parent's tree patched", Setup::kChange, false, TreeStrategy::kIncremental},
      {"full rebuild, nothing changed", Setup::kNone, true, TreeStrategy::kFull},
      {"parent's tree missing", Setup::kChange, false, TreeStrategy::kFull},
      {"parent's tree is no tree", Setup::kChange, false, TreeStrategy::kFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriterFixture f;
    plant_tree(f.root);
    auto first = f.snapshot(SnapshotMode::startup(), true);
    ASSERT_TRUE(first.has_value());
    storage::ShadowRepo& shadow = f.storage->shadow;
    Setup setup = c.setup;
    if (c.name.starts_with("parent's tree")) {
      const git::ObjectId bad_tree =
          c.name == "parent's tree missing"
              ? *git::ObjectId::from_hex(std::string(40, 'e'))
              : *shadow.write_deduped(git::ObjectKind::kBlob, "not a tree");
      git::Commit odd{.tree = bad_tree, .parents = {first->commit_id}};
      odd.author = odd.committer = git::Signature{.name = "other", .email = "o@x"};
      const git::ObjectId odd_id =
          *shadow.objects().write(git::ObjectKind::kCommit, git::encode_commit(odd));
      ASSERT_TRUE(shadow.flush_to_pack().has_value());
      ASSERT_TRUE(shadow.update_ref_cas(f.head_ref(), first->commit_id, odd_id).has_value());
    }
    PathSet changed;
    if (setup == Setup::kChange || c.name.starts_with("parent's tree")) {
      write_file(f.root + "/README.md", "changed\n");
      changed = paths({"README.md"});
    }
    const std::optional<git::ObjectId> parent = f.head();
    auto r = f.snapshot(SnapshotMode::incremental(changed), c.full_rebuild);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->tree_strategy, c.expected);
    EXPECT_EQ(r->tree_id.hex(), f.oracle_tree());
    EXPECT_EQ(shadow.first_parent(r->commit_id), parent);
    EXPECT_EQ(r->index_written, c.full_rebuild || !changed.empty());
    if (c.expected == TreeStrategy::kReused) {
      EXPECT_EQ(r->tree_upserts + r->tree_removals, 0u);
    }
  }
}

// A file rewritten in place with the same size after the pass read it, within the second in which
// the pass began, while the pass ends (writes its index) in a later second: the stat data stay
// as recorded, yet the next pass that looks at the file, also after a restart, reads the new
// content. Whether the file is looked at for an event or by a full scan makes no difference, nor
// whether it was emptied (its smudged entry's size of 0 then matches the file's), nor whether the
// writer puts an earlier modification time back (as `cp -p`, `rsync -t` or `tar` do): only the
// status-change time then lies in that second.
TEST(SnapshotWriterTest, RewriteInTheSecondThePassBeganIsNotTakenForClean) {
  const struct {
    std::string_view name;
    bool restart;
    bool full_scan;
    std::string_view after;
    bool earlier_time = false;  // the file is dated an hour back, and the rewrite dates it so
  } cases[] = {
      {"event, same process", false, false, "new content\n"},
      {"event, after a restart", true, false, "new content\n"},
      {"full scan, after a restart", true, true, "new content\n"},
      {"emptied, event, same process", false, false, ""},
      {"emptied, full scan, after a restart", true, true, ""},
      {"earlier time put back, event, same process", false, false, "new content\n", true},
      {"earlier time put back, full scan, after a restart", true, true, "new content\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriterFixture f;
    const std::string file = f.root + "/a.txt";
    write_file(f.root + "/b.txt", "unchanged\n");
    write_file(file, "old content\n");
    f.open();
    SnapshotWriter w = f.writer();
    // The file's time lies in the pass's first second (a fixed fraction of it), or an hour
    // before it; setting it moves the status-change time to now.
    const uint32_t began = w.pass_started_secs();
    const time_t dated = c.earlier_time ? began - 3600 : began;
    const struct timespec times[2] = {{.tv_sec = dated, .tv_nsec = 5000},
                                      {.tv_sec = dated, .tv_nsec = 5000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

    std::optional<std::source_location> failed_at;
    IngestionPlan plan = w.plan(w.scan_context(), SnapshotMode::startup());
    auto ingested = w.ingest(plan, SnapshotMode::Kind::kStartup, failed_at);
    ASSERT_TRUE(ingested.has_value()) << ingested.error().message();
    // Rewritten after the read: same inode, the same size unless emptied, the same modification
    // time and, as a coarse clock stamps it, the same status-change second.
    {
      const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, c.after.data(), c.after.size()), static_cast<ssize_t>(c.after.size()));
      ASSERT_EQ(::futimens(fd, times), 0);
      ::close(fd);
    }
    auto published = w.publish(std::move(ingested->changed_paths), true, true,
                               SnapshotOptions::defaults(), failed_at);
    ASSERT_TRUE(published.has_value()) << published.error().message();
    // The pass ended in the next second: the index file's time says so.
    const std::string index_file = f.shadow_dir() + "/secondary-index";
    const struct timespec later[2] = {{.tv_sec = began + 1, .tv_nsec = 0},
                                      {.tv_sec = began + 1, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, index_file.c_str(), later, 0), 0);
    f.storage->secondary_index.set_index_mtime_secs(began + 1);
    if (c.restart) f.open();

    auto next = c.full_scan ? f.snapshot(SnapshotMode::full())
                            : f.snapshot(SnapshotMode::incremental(paths({"a.txt"})));
    ASSERT_TRUE(next.has_value()) << next.error().message();
    write_file(f.shadow_dir() + "/HEAD", "ref: refs/heads/main\n");  // for git to read it
    const std::string listing =
        vorlan::testing::git(f.shadow_dir(), {"--git-dir=.", "ls-tree", next->tree_id.hex()}).out;
    EXPECT_NE(listing.find(vorlan::testing::git_hash_object(c.after) + "\ta.txt"),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find(vorlan::testing::git_hash_object("unchanged\n") + "\tb.txt"),
              std::string::npos)
        << listing;
  }
}

// Another program moves the snapshot head back to an older commit of the chain, whose tree still
// holds a file's old content: the next pass builds its tree from the whole index, whatever it
// changed, on that commit as parent; the pass after it patches again.
TEST(SnapshotWriterTest, HeadMovedBackByAnotherProgramIsNotPatched) {
  const struct {
    std::string_view name;
    PathSet changed;
  } cases[] = {
      {"another file changed", paths({"b.txt"})},
      {"nothing changed", paths({})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriterFixture f;
    write_file(f.root + "/a.txt", "one\n");
    write_file(f.root + "/b.txt", "b\n");
    auto first = f.snapshot(SnapshotMode::startup(), true);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    for (std::string_view text : {"two\n", "three\n"}) {
      write_file(f.root + "/a.txt", std::string(text));
      auto r = f.snapshot(SnapshotMode::incremental(paths({"a.txt"})));
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
    write_file(f.shadow_dir() + "/HEAD", "ref: refs/heads/main\n");  // for git to read it
    vorlan::testing::git(f.shadow_dir(),
                         {"--git-dir=.", "update-ref", f.head_ref(), first->commit_id.hex()});

    if (!c.changed.empty()) write_file(f.root + "/b.txt", "b, later\n");
    auto moved_back = f.snapshot(SnapshotMode::incremental(c.changed));
    ASSERT_TRUE(moved_back.has_value()) << moved_back.error().message();
    EXPECT_EQ(moved_back->tree_strategy, TreeStrategy::kFull);
    EXPECT_EQ(moved_back->tree_id.hex(), f.oracle_tree());
    EXPECT_EQ(f.storage->shadow.first_parent(moved_back->commit_id), first->commit_id);

    write_file(f.root + "/b.txt", "b, last\n");
    auto next = f.snapshot(SnapshotMode::incremental(paths({"b.txt"})));
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(next->tree_strategy, TreeStrategy::kIncremental);
    EXPECT_EQ(next->tree_id.hex(), f.oracle_tree());
  }
}

// An index entry without an object id never reaches a tree.
TEST(SnapshotWriterTest, ZeroIdsAreLeftOut) {
  WriterFixture f;
  plant_tree(f.root);
  ASSERT_TRUE(f.snapshot(SnapshotMode::startup(), true).has_value());
  auto& index = f.storage->secondary_index.mutable_index();
  auto pos = index.find("src/util/helper.c");
  ASSERT_TRUE(pos.has_value());
  index.mutable_entries()[*pos].id = git::ObjectId();
  auto r = f.snapshot(SnapshotMode::incremental({}), true);
  ASSERT_TRUE(r.has_value());
  write_file(f.shadow_dir() + "/HEAD", "ref: refs/heads/main\n");  // for git to read it
  const std::string listing =
      vorlan::testing::git(f.shadow_dir(),
                           {"--git-dir=.", "ls-tree", "-r", "--name-only", r->tree_id.hex()})
          .out;
  EXPECT_EQ(listing.find("src/util"), std::string::npos) << listing;
  EXPECT_NE(listing.find("src/main.c"), std::string::npos) << listing;
}

TEST(SnapshotWriterTest, IgnoreConfigText) {
  const std::string defaults(scan::kDefaultIgnorePatterns);
  const struct {
    std::string_view name;
    IgnoreConfig config;
    size_t size;
    std::string tail;
  } cases[] = {
      {"defaults", {}, 756, defaults},
      {"respect_git off", {.respect_git = false}, 757, defaults},
      {"two extra patterns",
       {.extra_patterns = {"*.log", "!keep.log"}},
       756 + 26 + 6 + 10,
       defaults + "\n# --- extra patterns ---\n*.log\n!keep.log\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = ignore_config_text(c.config);
    EXPECT_EQ(text.size(), c.size);
    EXPECT_TRUE(text.starts_with(std::string("# jor-snapshot ignore config\n# respect_git: ") +
                                 (c.config.respect_git ? "true" : "false") +
                                 "\n\n# --- built-in defaults ---\n"));
    EXPECT_TRUE(text.ends_with(c.tail));
  }
}

// A pass records its counts on the current span and its histograms; a computed message gets the
// ignore-configuration blob's id, stored once for all passes; a fixed message stores none.
TEST(SnapshotWriterTest, FieldsMetricsAndIgnoreBlob) {
  auto sub = std::make_shared<base::trace::TestSubscriber>();
  base::trace::DefaultGuard guard(sub);
  base::metrics::ScopedTestRecorder metrics;
  WriterFixture f;
  write_file(f.root + "/a.txt", "abc");
  write_file(f.root + "/b.txt", "de");
  f.open();
  const std::string ignore_id =
      vorlan::testing::git_hash_object(ignore_config_text(f.config.ignore)).substr(0, 40);
  EXPECT_FALSE(f.storage->shadow.exists(*git::ObjectId::from_hex(ignore_id)));
  {
    base::trace::Span span("first");
    ASSERT_TRUE(f.snapshot(SnapshotMode::startup(), true).has_value());  // a fixed message
  }
  EXPECT_FALSE(f.storage->shadow.exists(*git::ObjectId::from_hex(ignore_id)));
  EXPECT_EQ(sub->field_names("first"),
            (std::vector<std::string>{"actions_reuse_or_read", "actions_read", "actions_remove",
                                      "paths_skipped", "blobs_reused", "blobs_written",
                                      "blobs_skipped", "bytes_written", "tree_strategy",
                                      "tree_upserts", "tree_removals", "index_written"}));
  EXPECT_EQ(sub->field("first", "actions_reuse_or_read"), base::trace::FieldValue(uint64_t{2}));
  EXPECT_EQ(sub->field("first", "bytes_written"), base::trace::FieldValue(uint64_t{5}));
  EXPECT_EQ(sub->field("first", "tree_strategy"), base::trace::FieldValue("full"));
  EXPECT_EQ(sub->field("first", "index_written"), base::trace::FieldValue(true));

  std::vector<std::string> seen;
  SnapshotOptions options = SnapshotOptions::defaults();
  options.message = CommitMessageSpec::computed([&](const CommitContext& c) {
    seen.push_back(c.ignore_blob_id);
    return "computed " + c.ignore_blob_id;
  });
  for (int pass = 0; pass < 2; ++pass) {
    base::trace::Span span("later");
    auto r = f.snapshot(SnapshotMode::incremental({}), false, options);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(sub->field("later", "tree_strategy"), base::trace::FieldValue("reused"));
    EXPECT_EQ(sub->field("later", "index_written"), base::trace::FieldValue(false));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{ignore_id, ignore_id}));
  EXPECT_TRUE(f.storage->shadow.exists(*git::ObjectId::from_hex(ignore_id)));
  // Every successful ingest records the three histograms, zeros included.
  EXPECT_EQ(metrics->histogram_values("codebase_snapshot.client.snapshot.blobs_written"),
            (std::vector<double>{2, 0, 0}));
  EXPECT_EQ(metrics->histogram_values("codebase_snapshot.client.snapshot.blobs_skipped"),
            (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(metrics->histogram_values("codebase_snapshot.client.snapshot.bytes_written"),
            (std::vector<double>{5, 0, 0}));
}

}  // namespace
}  // namespace vorlan::engine
