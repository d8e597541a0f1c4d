// The snapshot writer against hostile trees and failures of its own steps.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "src/base/metrics.h"
#include "src/base/thread.h"
#include "src/base/trace.h"
#include "src/engine/snapshot_writer.h"
#include "src/engine/writer_test_fixture.h"
#include "src/git/commit.h"

namespace vorlan::engine {
namespace {

namespace fs = std::filesystem;
using testing_support::WriterFixture;
using vorlan::testing::write_file;

constexpr uint64_t kGiB = uint64_t{1} << 30;

PathSet paths(std::initializer_list<std::string_view> list) {
  PathSet out;
  for (std::string_view p : list) out.insert(*RelPathBuf::try_from_bstr(p));
  return out;
}

void run(const std::string& cwd, const std::string& command) {
  auto r = vorlan::testing::run({"sh", "-c", command}, {}, cwd);
  ASSERT_EQ(r.status, 0) << command << ": " << r.err;
}

void sparse_file(const std::string& path, uint64_t size) {
  vorlan::testing::write_file(path, "");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

bool in_index(WriterFixture& f, std::string_view path) {
  return f.storage->secondary_index.index().find(path).has_value();
}

size_t packs_in(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".pack";
  return n;
}

// Lock files a crashed writer left behind do not block the codebase's next passes.
TEST(SnapshotWriterFaultsTest, StaleLockFilesAreCleanedAtOpen) {
  WriterFixture f;
  write_file(f.root + "/a.txt", "a\n");
  ASSERT_TRUE(f.snapshot(SnapshotMode::startup(), true).has_value());
  for (const char* lock :
       {"secondary-index.lock", "packed-refs.lock", "refs/quokka/snapshots/head.lock"}) {
    write_file(f.shadow_dir() + "/" + lock, "left behind");
  }
  f.open();
  write_file(f.root + "/a.txt", "changed\n");
  auto r = f.snapshot(SnapshotMode::incremental(paths({"a.txt"})));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->index_written);
  EXPECT_EQ(f.head(), r->commit_id);
}

// A file that grows while it is read is skipped and the rest of the pass lands. The collision
// attack file is no collision as a Git blob (the object header shifts its blocks): it is stored
// under the id git gives it.
TEST(SnapshotWriterFaultsTest, GrowingAndCollidingFilesAreSkipped) {
  WriterFixture f;
  for (int i = 0; i < 12; ++i) write_file(f.root + "/f" + std::to_string(i), "file\n");
  fs::copy_file(vorlan::testing::sha1dc_test_dir() + "/shattered-1.pdf",
                f.root + "/shattered-1.pdf");
  const std::string growing = f.root + "/growing.txt";
  write_file(growing, std::string(32 << 20, 'g'));
  f.open();

  std::atomic<bool> done{false};
  std::atomic<uint64_t> appended{0};
  base::NamedThread appender("appender", [&] {
    const int fd = ::open(growing.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    while (!done.load()) {
      if (::write(fd, "+", 1) == 1) appended.fetch_add(1);
    }
    ::close(fd);
  });
  while (appended.load() == 0) std::this_thread::yield();  // it is growing now
  auto r = f.snapshot(SnapshotMode::startup(), true);
  done = true;
  ASSERT_EQ(appender.join(), nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->blobs_skipped, 1u);
  EXPECT_EQ(r->blobs_written, 13u);
  EXPECT_FALSE(in_index(f, "growing.txt"));
  const auto& index = f.storage->secondary_index.index();
  auto pdf = index.find("shattered-1.pdf");
  ASSERT_TRUE(pdf.has_value());
  EXPECT_EQ(index.entries()[*pdf].id.hex() + "\n",
            vorlan::testing::git(f.root, {"hash-object", "shattered-1.pdf"}).out);
  EXPECT_TRUE(in_index(f, "f11"));
}

// An id from the user's index is reused only when the object can be read: a shared clone keeps
// its blobs where no source of ours looks.
TEST(SnapshotWriterFaultsTest, SharedCloneBlobsAreReadNotReused) {
  const struct {
    std::string_view name;
    std::vector<std::string> clone_args;
    uint64_t reused, written;
  } cases[] = {
      {"plain clone: reused", {"clone", "-q", "--no-local"}, 10, 0},
      {"shared clone: read", {"clone", "-q", "--shared"}, 0, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriterFixture f;
    const std::string origin = f.tmp / "origin";
    vorlan::testing::make_dirs(origin);
    vorlan::testing::git(origin, {"init", "-q", "."});
    for (int i = 0; i < 10; ++i)
      write_file(origin + "/f" + std::to_string(i), "f\n" + std::to_string(i));
    vorlan::testing::git(origin, {"add", "-A"});
    vorlan::testing::git(origin, {"commit", "-q", "-m", "c"});
    fs::remove(f.root);
    auto args = c.clone_args;
    args.push_back(origin);
    args.push_back(f.root);
    vorlan::testing::git(f.tmp.path(), args);
    // Stat data git vouches for: dated before the index file is written again.
    run(f.root, "touch -d '2020-01-02 03:04:05' f*");
    vorlan::testing::git(f.root, {"update-index", "--refresh"});
    auto r = f.snapshot(SnapshotMode::startup(), true);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->blobs_reused, c.reused);
    EXPECT_EQ(r->blobs_written, c.written);
  }
}

// A repository of more paths than one batch of index lookups (4,096) and more blobs than one
// loose-object listing needs (1,024): every blob that Git's index vouches for and that is there is
// reused; a file changed since and a file whose loose blob is gone are read; the tree is git's.
TEST(SnapshotWriterFaultsTest, ManyPathsReuseWhatGitVouchesFor) {
  WriterFixture f;
  vorlan::testing::git(f.root, {"init", "-q", "."});
  constexpr int kFiles = 5000;
  for (int i = 0; i < kFiles; ++i) {
    write_file(f.root + "/d" + std::to_string(i % 50) + "/f" + std::to_string(i),
               "file " + std::to_string(i) + "\n");
  }
  vorlan::testing::git(f.root, {"add", "-A"});
  vorlan::testing::git(f.root, {"commit", "-q", "-m", "c"});
  // Stat data git vouches for: dated before the index file is written again.
  run(f.root, "find d* -type f -exec touch -d '2020-01-02 03:04:05' {} +");
  vorlan::testing::git(f.root, {"update-index", "--refresh"});
  write_file(f.root + "/d7/f7", "changed since\n");
  const std::string gone = vorlan::testing::git(f.root, {"rev-parse", "HEAD:d9/f9"}).out;
  fs::remove(f.root + "/.git/objects/" + gone.substr(0, 2) + "/" + gone.substr(2, 38));

  auto r = f.snapshot(SnapshotMode::startup(), true);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->blobs_reused, static_cast<uint64_t>(kFiles - 2));
  EXPECT_EQ(r->blobs_written, 2u);
  EXPECT_EQ(f.storage->secondary_index.index().entries().size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(r->tree_id.hex(), f.oracle_tree());
}

// The captured `.git/config` is read only through real directories: a `.git` that is a link
// to another repository contributes nothing.
TEST(SnapshotWriterFaultsTest, GitConfigIsNotReadThroughALink) {
  const struct {
    std::string_view name;
    bool git_is_link;
  } cases[] = {{"a real .git", false}, {".git links elsewhere", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriterFixture f;
    const std::string elsewhere = f.tmp / "elsewhere";
    vorlan::testing::make_dirs(elsewhere);
    vorlan::testing::git(c.git_is_link ? elsewhere : f.root, {"init", "-q", "."});
    if (c.git_is_link) fs::create_directory_symlink(elsewhere + "/.git", f.root + "/.git");
    write_file(f.root + "/a.txt", "a\n");
    f.git_capture = [](SnapshotWriter& w, SnapshotMode::Kind, IngestionPlan& plan) {
      scan::Observation seen;
      ::lstat((w.shadow().work_tree() + "/.git/config").c_str(), &seen.metadata);
      seen.stat = StatData::from_stat(seen.metadata);
      plan.insert(*RelPathBuf::try_from_bstr(".git/config"), IngestAction::reuse_or_read(seen));
    };
    auto r = f.snapshot(SnapshotMode::startup(), true);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto pos = f.storage->secondary_index.index().find(".git/config");
    EXPECT_EQ(pos.has_value(), !c.git_is_link);
    if (pos) {
      const auto& e = f.storage->secondary_index.index().entries()[*pos];
      EXPECT_EQ(e.mode, 0100644u);
      auto blob = f.storage->shadow.objects().find(e.id);
      ASSERT_TRUE(blob.has_value() && *blob);
      EXPECT_TRUE((*blob)->bytes.starts_with("#")) << (*blob)->bytes;  // the sanitised form
    }
  }
}

TEST(SnapshotWriterFaultsTest, StartupBudget) {
  const struct {
    std::string_view name;
    std::vector<uint64_t> sizes;
    bool ok;
    uint64_t estimated;
  } cases[] = {
      {"exactly 12 GiB", std::vector<uint64_t>(12, kGiB), true, 0},
      {"one byte more",
       [] {
         std::vector<uint64_t> v(12, kGiB);
         v.push_back(1);
         return v;
       }(),
       false, 12 * kGiB + 1},
      {"files above 1 GiB are skipped unread", {5 * kGiB, 5 * kGiB, 5 * kGiB, 1}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_startup_budget(c.sizes);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "startup would read ~" + std::to_string(c.estimated) +
                                         " bytes (" + std::to_string(c.sizes.size()) +
                                         " files), exceeding limit of 12884901888 bytes");
    }
  }
}

// A start-up pass over more than the budget fails before it reads anything, and records the
// error on the current span; a huge file alone does not count.
TEST(SnapshotWriterFaultsTest, StartupOverBudgetReadsNothing) {
  auto sub = std::make_shared<base::trace::TestSubscriber>();
  base::trace::DefaultGuard guard(sub);
  base::metrics::ScopedTestRecorder metrics;
  {
    WriterFixture f;
    sparse_file(f.root + "/model.bin.part", 5 * kGiB);  // skipped unread
    write_file(f.root + "/a.txt", "a\n");
    base::trace::Span span("snapshot");
    auto r = f.snapshot(SnapshotMode::startup(), true);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->blobs_written, 1u);
    EXPECT_EQ(r->blobs_skipped, 1u);
    EXPECT_FALSE(in_index(f, "model.bin.part"));
  }
  WriterFixture f;
  for (int i = 0; i < 12; ++i) sparse_file(f.root + "/chunk" + std::to_string(i), kGiB);
  write_file(f.root + "/one", "1");
  f.open();
  const std::string packs = f.storage->shared_root.objects_dir() + "/pack";
  base::trace::Span span("failing");
  auto r = f.snapshot(SnapshotMode::startup(), true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "startup would read ~12884901889 bytes (13 files), exceeding limit of 12884901888 "
            "bytes");
  EXPECT_EQ(packs_in(packs), 0u);
  EXPECT_FALSE(f.head().has_value());
  EXPECT_TRUE(f.storage->secondary_index.index().entries().empty());
  EXPECT_EQ(sub->field("failing", "error.type"), base::trace::FieldValue("Startup"));
  EXPECT_EQ(sub->field("failing", "error.message"), base::trace::FieldValue(r.error().message()));
  EXPECT_EQ(sub->field("failing", "otel.status_code"), base::trace::FieldValue("ERROR"));
  auto stack = sub->field("failing", "error.stack");
  ASSERT_TRUE(stack.has_value());
  const auto& text = std::get<std::string>(stack->variant());
  EXPECT_TRUE(text.starts_with("at ") && text.find("snapshot_ingest.cc:") != std::string::npos)
      << text;
  // Histograms only on a successful ingest: the first pass's three.
  EXPECT_EQ(metrics->histogram_values("codebase_snapshot.client.snapshot.blobs_written"),
            (std::vector<double>{1.0}));
  EXPECT_EQ(metrics->histogram_values("codebase_snapshot.client.snapshot.bytes_written"),
            (std::vector<double>{2.0}));
}

// Another writer moves the reference while a pass publishes: the pass fails with the conflict
// and leaves the reference where the other writer put it.
TEST(SnapshotWriterFaultsTest, ConcurrentReferenceMoveFails) {
  WriterFixture f;
  write_file(f.root + "/a.txt", "a\n");
  auto first = f.snapshot(SnapshotMode::startup(), true);
  ASSERT_TRUE(first.has_value());
  storage::ShadowRepo& shadow = f.storage->shadow;
  write_file(f.shadow_dir() + "/HEAD", "ref: refs/heads/main\n");  // for git to open it
  const std::string other = vorlan::testing::git(f.shadow_dir(), {"--git-dir=.", "commit-tree",
                                                                  first->tree_id.hex(), "-m", "x"})
                                .out.substr(0, 40);
  // The message is built after the reference was read and before it is swapped.
  SnapshotOptions options = SnapshotOptions::defaults();
  options.message = CommitMessageSpec::computed([&](const CommitContext&) {
    vorlan::testing::git(f.shadow_dir(), {"--git-dir=.", "update-ref", f.head_ref(), other});
    return std::string("racing");
  });
  write_file(f.root + "/a.txt", "b\n");
  auto sub = std::make_shared<base::trace::TestSubscriber>();
  base::trace::DefaultGuard guard(sub);
  base::trace::Span span("pass");
  auto r = f.snapshot(SnapshotMode::incremental(paths({"a.txt"})), false, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "concurrent update to reference refs/quokka/snapshots/head");
  EXPECT_EQ(shadow.get_ref_target(f.head_ref())->value().hex(), other);
  EXPECT_EQ(sub->field("pass", "error.type"), base::trace::FieldValue("Ref"));
}

// The index write fails after the reference moved: the pass reports it, the snapshot stands, and
// the next full rebuild writes the index once it can.
TEST(SnapshotWriterFaultsTest, FailedIndexWriteIsRepairedByTheNextFullRebuild) {
  WriterFixture f;
  write_file(f.root + "/a.txt", "a\n");
  write_file(f.root + "/gone.txt", "g\n");
  auto first = f.snapshot(SnapshotMode::startup(), true);
  ASSERT_TRUE(first.has_value());
  const std::string index_path = f.shadow_dir() + "/secondary-index";
  fs::remove(index_path);
  fs::create_directory(index_path);
  write_file(f.root + "/a.txt", "changed\n");
  fs::remove(f.root + "/gone.txt");
  auto failed = f.snapshot(SnapshotMode::incremental(paths({"a.txt", "gone.txt"})));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "failed to write index at " + index_path);
  EXPECT_NE(f.head(), first->commit_id);  // the snapshot was published all the same
  EXPECT_FALSE(in_index(f, "gone.txt"));  // flagged entries dropped in memory
  EXPECT_FALSE(fs::exists(index_path + ".lock"));

  fs::remove(index_path);
  auto repaired = f.snapshot(SnapshotMode::incremental({}), true);
  ASSERT_TRUE(repaired.has_value()) << repaired.error().message();
  EXPECT_TRUE(repaired->index_written);
  EXPECT_EQ(repaired->tree_strategy, TreeStrategy::kFull);
  auto reloaded = scan::SecondaryIndex::at_or_default(index_path);
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(reloaded->index().entries().size(), 1u);
}

}  // namespace
}  // namespace vorlan::engine
