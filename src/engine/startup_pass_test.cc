#include "src/engine/startup_pass.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <latch>

#include <gtest/gtest.h>

#include "src/base/file_lock.h"
#include "src/base/metrics.h"
#include "src/base/thread.h"
#include "src/engine/fake_writer_test.h"
#include "src/engine/snapshotter.h"
#include "src/git/commit.h"
#include "src/scan/ignore_defaults.h"
#include "tests/support/testing.h"

namespace vorlan::engine {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeWriter;
using testing_support::numbered_names;
using testing_support::write_index;

struct StartupFixture {
  testing::TempDir tmp;
  std::string tree = tmp / "tree";
  std::string tree_index = tmp / "tree-index";

  StartupFixture() {
    testing::make_dirs(tree);
    write_index(tree_index, {"a", "b", "c"});
  }

  std::unique_ptr<Snapshotter> open(const std::string& uuid, IgnoreConfig ignore = {}) {
    SnapshotterConfig config;
    config.base_dir = tmp / "base";
    config.codebase_uuid = uuid;
    config.ignore = std::move(ignore);
    auto opened = Snapshotter::open(tree, std::move(config), ignore::UserEnv{.home = tmp / "home"});
    EXPECT_TRUE(opened.has_value()) << opened.error().debug();
    return std::move(*opened);
  }

  std::string root_dir() { return tmp / "base/roots"; }
};

// Two codebases of one tree start while another holds "init.lock": once it is released, one of
// them publishes its first index as the baseline and the other adopts it and reads nothing.
TEST(StartupPassTest, OneCodebasePublishesTheOtherAdopts) {
  StartupFixture f;
  std::unique_ptr<Snapshotter> a = f.open("a"), b = f.open("b");
  const std::string shared = a->shared_root.path();
  FakeWriter wa{.tree_index = f.tree_index}, wb{.tree_index = f.tree_index};
  a->set_writer_for_testing(wa.fn());
  b->set_writer_for_testing(wb.fn());

  auto held = FileLock::acquire_blocking(shared + "/init.lock");
  ASSERT_TRUE(held.has_value());
  Result<void> ra, rb;
  {
    std::latch started(2);
    base::ScopedThreads threads;
    threads.spawn("startup-a", [&] {
      started.count_down();
      ra = a->startup(SnapshotOptions::defaults());
    });
    threads.spawn("startup-b", [&] {
      started.count_down();
      rb = b->startup(SnapshotOptions::defaults());
    });
    started.wait();
    { FileLock released = std::move(*held); }
    threads.join();
  }
  ASSERT_TRUE(ra.has_value());
  ASSERT_TRUE(rb.has_value());
  ASSERT_EQ(wa.calls.size(), 1u);
  ASSERT_EQ(wb.calls.size(), 1u);
  // Exactly one started from an empty index; the other started from the adopted one.
  const bool a_published = wa.calls[0].entries_before == 0;
  Snapshotter& publisher = a_published ? *a : *b;
  FakeWriter& adopter_writer = a_published ? wb : wa;
  EXPECT_EQ(adopter_writer.calls[0].entries_before, 3u) << "the adopter read no file";
  EXPECT_EQ(adopter_writer.calls[0].mode, SnapshotMode::Kind::kStartup);
  EXPECT_TRUE(adopter_writer.calls[0].full_rebuild);

  auto marker = publisher.shared_root.read_baseline_marker();
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->root_key, publisher.shared_root.key());
  EXPECT_EQ(marker->ignore_config_hash, scan::ignore_config_hash(IgnoreConfig{}));
  EXPECT_EQ(marker->index_entry_count, 3u);
  EXPECT_EQ(marker->index_written_at, *publisher.secondary_index.index_mtime_secs());
  EXPECT_EQ(testing::read_file(shared + "/secondary-index-baseline"),
            testing::read_file(publisher.index_path()));
  for (Snapshotter* s : {a.get(), b.get()}) {
    EXPECT_FALSE(s->needs_full_scan);
    EXPECT_FALSE(s->last_pass_failed);
  }
  // Both locks are free again.
  for (const char* lock : {"/init.lock", "/baseline.lock"}) {
    auto free = FileLock::try_acquire(shared + lock);
    ASSERT_TRUE(free.has_value());
    EXPECT_TRUE(free->has_value()) << lock;
  }
}

// A baseline made for another ignore configuration is not adopted; the codebase that takes the
// lease replaces it with its own.
TEST(StartupPassTest, ABaselineOfAnotherConfigurationIsReplaced) {
  StartupFixture f;
  std::unique_ptr<Snapshotter> s = f.open("a");
  write_index(f.tmp / "other-index", {"x"});
  ASSERT_TRUE(s->shared_root.write_baseline_and_marker(f.tmp / "other-index", 1, "0123456789abcdef",
                                                       1700000000));
  FakeWriter w{.tree_index = f.tree_index};
  s->set_writer_for_testing(w.fn());
  ASSERT_TRUE(s->startup(SnapshotOptions::defaults()).has_value());
  EXPECT_EQ(w.calls[0].entries_before, 0u);
  auto marker = s->shared_root.read_baseline_marker();
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->ignore_config_hash, scan::ignore_config_hash(IgnoreConfig{}));
  EXPECT_EQ(marker->index_entry_count, 3u);
  EXPECT_EQ(testing::read_file(s->shared_root.path() + "/secondary-index-baseline"),
            testing::read_file(s->index_path()));
}

// Without the lease a codebase republishes only when its first snapshot changed much, and gives
// up silently when "baseline.lock" stays busy.
TEST(StartupPassTest, RepublishesPastTheThresholdWhenTheLockIsFree) {
  const struct {
    uint64_t entries, threshold;
  } thresholds[] = {{0, 512}, {4000, 512}, {10240, 512}, {10260, 513}, {100000, 5000}};
  for (const auto& t : thresholds) {
    EXPECT_EQ(republish_threshold(t.entries), t.threshold) << t.entries;
  }

  StartupFixture f;
  std::unique_ptr<Snapshotter> s = f.open("a");
  write_index(s->index_path(), numbered_names(4000));
  auto loaded = scan::SecondaryIndex::at_or_default(s->index_path());
  ASSERT_TRUE(loaded.has_value());
  s->secondary_index = std::move(*loaded);
  const std::string marker_file = s->shared_root.path() + "/baseline.marker";

  // 300 + 211 = 511 stays below 512; 300 + 212 reaches it.
  EXPECT_FALSE(publish_baseline(*s, false, {.blobs_written = 300, .index_removals = 211}));
  EXPECT_FALSE(fs::exists(marker_file));
  {
    auto busy = FileLock::acquire_blocking(s->shared_root.baseline_lock_path());
    ASSERT_TRUE(busy.has_value());
    EXPECT_FALSE(publish_baseline(*s, false, {.blobs_written = 300, .index_removals = 212}));
    EXPECT_FALSE(fs::exists(marker_file)) << "busy for more than 100 ms: not published";
  }
  EXPECT_TRUE(publish_baseline(*s, false, {.blobs_written = 300, .index_removals = 212}));
  auto marker = s->shared_root.read_baseline_marker();
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->index_entry_count, 4000u);
  // The published one is as new as this index: not written again.
  EXPECT_FALSE(publish_baseline(*s, false, {.blobs_written = 5000}));
}

// "baseline.lock" held elsewhere through a whole start-up without the lease: the start-up still
// succeeds, and publishes nothing.
TEST(StartupPassTest, SucceedsWithoutPublishingWhileTheBaselineLockIsBusy) {
  StartupFixture f;
  std::unique_ptr<Snapshotter> s = f.open("a");
  write_index(s->index_path(), {"mine"});
  s->secondary_index = *scan::SecondaryIndex::at_or_default(s->index_path());
  FakeWriter w{.result = SnapshotResult{.blobs_written = 100000}};
  s->set_writer_for_testing(w.fn());
  auto busy = FileLock::acquire_blocking(s->shared_root.baseline_lock_path());
  ASSERT_TRUE(busy.has_value());
  base::metrics::ScopedTestRecorder metrics;
  ASSERT_TRUE(s->startup(SnapshotOptions::defaults()).has_value());
  EXPECT_FALSE(fs::exists(s->shared_root.path() + "/baseline.marker"));
  EXPECT_EQ(metrics->counter_total(kStartupAttemptsMetric, {{"outcome", "success"}}), 1u);
  EXPECT_EQ(metrics->histogram_values(kStartupDurationMetric).size(), 1u);
}

// A failed first snapshot, by error or by fault, sets both flags, records "error", frees the
// locks; what the writer staged still reaches a pack when the engine state goes away.
TEST(StartupPassTest, AFailedFirstSnapshotStillFlushesWhatItStaged) {
  for (const bool fault : {false, true}) {
    SCOPED_TRACE(fault ? "fault" : "returned error");
    StartupFixture f;
    std::unique_ptr<Snapshotter> s = f.open("a");
    const std::string shared = s->shared_root.path();
    const std::string packs = s->shadow.shadow_dir() + "/objects/pack";
    FakeWriter w{.tree_index = f.tree_index, .throw_fault = fault};
    w.fail_with = base::Error(base::ObjectError{.kind = base::ObjectError::Kind::kSerialize});
    s->set_writer_for_testing(w.fn());
    base::metrics::ScopedTestRecorder metrics;
    if (fault) {
      EXPECT_THROW((void)s->startup(SnapshotOptions::defaults()), std::runtime_error);
    } else {
      auto r = s->startup(SnapshotOptions::defaults());
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "failed to serialize object");
    }
    EXPECT_TRUE(s->needs_full_scan);
    EXPECT_TRUE(s->last_pass_failed);
    EXPECT_EQ(metrics->counter_total(kStartupAttemptsMetric, {{"outcome", "error"}}), 1u);
    EXPECT_FALSE(fs::exists(shared + "/baseline.marker"));
    auto free = FileLock::try_acquire(shared + "/init.lock");
    ASSERT_TRUE(free.has_value());
    EXPECT_TRUE(free->has_value()) << "the lease went with the pass";
    EXPECT_FALSE(fs::exists(packs));
    s.reset();
    size_t pack_files = 0;
    for (const auto& e : fs::directory_iterator(packs))
      pack_files += e.path().extension() == ".pack";
    EXPECT_EQ(pack_files, 1u);
  }
}

}  // namespace
}  // namespace vorlan::engine

namespace vorlan::engine {
namespace {

// "init.lock" that cannot be taken fails the start-up before anything is written: no snapshot,
// no metrics, flags as they were.
TEST(StartupPassTest, AnInitLockThatCannotBeTakenFailsTheStartUp) {
  StartupFixture f;
  std::unique_ptr<Snapshotter> s = f.open("a");
  // A directory cannot be locked for writing; one with an entry is not removed to make room.
  testing::make_dirs(s->shared_root.init_lock_path() + "/in-the-way");
  FakeWriter w{.tree_index = f.tree_index};
  s->set_writer_for_testing(w.fn());
  base::metrics::ScopedTestRecorder metrics;
  auto r = s->startup(SnapshotOptions::defaults());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().debug().starts_with("Io(")) << r.error().debug();
  EXPECT_TRUE(w.calls.empty());
  EXPECT_TRUE(metrics->records().empty());
  EXPECT_FALSE(s->needs_full_scan);
  EXPECT_FALSE(s->last_pass_failed);
}

}  // namespace
}  // namespace vorlan::engine

namespace vorlan::engine {
namespace {

constexpr std::string_view kHeadRef = "refs/quokka/snapshots/head";
constexpr std::string_view kMarkRef = "refs/quokka/snapshots/last-registered";

// The copies of `name` (a reference name or "packed-refs") that the open set aside.
std::vector<std::string> set_aside_copies(const std::string& shadow_dir, std::string_view name) {
  const fs::path wanted = fs::path(shadow_dir) / "broken-refs" / name;
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(wanted.parent_path(), ec)) {
    if (e.path().filename().string().starts_with(wanted.filename().string() + ".broken-")) {
      out.push_back(e.path());
    }
  }
  return out;
}

// `git fsck --full --strict` of the shadow repository, HEAD detached at the snapshot head and
// the blob store as its alternate; empty when clean, else what git said.
std::string fsck_problems(const Snapshotter& s, const git::ObjectId& head) {
  const std::string dir = s.shadow.shadow_dir();
  testing::write_file(dir + "/HEAD", head.hex() + "\n");
  testing::write_file(dir + "/objects/info/alternates", s.blob_objects_dir + "\n");
  auto r = testing::git_may_fail(
      dir, {"--git-dir=" + dir, "fsck", "--full", "--strict", "--no-progress"});
  return r.status == 0 ? std::string() : r.out + r.err;
}

// A power loss leaves a snapshot reference (or "packed-refs") empty, half written or naming a
// commit that never reached the disk. The next open sets each damaged one aside, says so in one
// line each, and the start-up snapshot starts a new history that git reads whole; references
// that are sound are never touched.
TEST(StartupPassTest, DamagedSnapshotReferencesAreSetAsideAtOpen) {
  using Damage = std::function<void(const std::string& dir, const git::ObjectId& blob)>;
  auto write = [](std::string_view ref, std::string text) -> Damage {
    return [ref = std::string(ref), text](const std::string& dir, const git::ObjectId&) {
      testing::write_file(dir + "/" + ref, text);
    };
  };
  const std::string missing = "1234567890abcdef1234567890abcdef12345678\n";
  const struct {
    std::string_view what;
    Damage damage;
    bool with_mark;
    bool head_kept;
    std::vector<std::string_view> set_aside;
  } cases[] = {
      {"sound references", [](auto&, auto&) {}, true, true, {}},
      {"empty head", write(kHeadRef, ""), false, false, {kHeadRef}},
      {"garbage head", write(kHeadRef, "\x01garbage\n"), false, false, {kHeadRef}},
      {"directory head",
       [](const std::string& dir, const git::ObjectId&) {
         fs::remove(dir + "/" + std::string(kHeadRef));
         testing::write_file(dir + "/" + std::string(kHeadRef) + "/x", "x\n");
       },
       false,
       false,
       {kHeadRef}},
      {"head naming a missing commit", write(kHeadRef, missing), false, false, {kHeadRef}},
      {"head naming a blob",
       [](const std::string& dir, const git::ObjectId& blob) {
         testing::write_file(dir + "/" + std::string(kHeadRef), blob.hex() + "\n");
       },
       false,
       false,
       {kHeadRef}},
      {"head symbolic", write(kHeadRef, "ref: refs/heads/main\n"), false, false, {kHeadRef}},
      // The mark of a history that ended would fail every upload of the new one.
      {"missing commit beside a mark", write(kHeadRef, missing), true, false, {kHeadRef, kMarkRef}},
      {"garbage mark", write(kMarkRef, "garbage\n"), true, true, {kMarkRef}},
      {"mark naming a missing commit", write(kMarkRef, missing), true, true, {kMarkRef}},
      {"garbage packed-refs", write("packed-refs", "garbage\n"), true, true, {"packed-refs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartupFixture f;
    testing::write_file(f.tree + "/a.txt", "one\n");
    testing::write_file(f.tree + "/d/b.txt", "two\n");
    git::ObjectId first, blob;
    std::string dir;
    {
      std::unique_ptr<Snapshotter> s = f.open("u");
      ASSERT_TRUE(s->startup(SnapshotOptions::defaults()).has_value());
      dir = s->shadow.shadow_dir();
      first = s->shadow.get_ref_target(kHeadRef).value().value();
      if (c.with_mark) {
        ASSERT_TRUE(s->shadow.set_ref(kMarkRef, first).has_value());
      }
      blob = s->shadow.write_deduped(git::ObjectKind::kBlob, "stray\n").value();
      ASSERT_TRUE(s->shadow.flush_to_pack().has_value());
    }
    c.damage(dir, blob);
    testing::write_file(f.tree + "/a.txt", "one, then two\n");

    ::testing::internal::CaptureStderr();
    std::unique_ptr<Snapshotter> s = f.open("u");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s->startup(SnapshotOptions::defaults()).has_value());

    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = err.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(err.substr(at, nl - at));
    }
    ASSERT_EQ(lines.size(), c.set_aside.size()) << err;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with("vorlan: codebase u: damaged ")) << lines[i];
      EXPECT_NE(lines[i].find(std::string(c.set_aside[i]) + " set aside as " + dir +
                              "/broken-refs/" + std::string(c.set_aside[i]) + ".broken-"),
                std::string::npos)
          << lines[i];
      EXPECT_EQ(set_aside_copies(dir, c.set_aside[i]).size(), 1u);
    }
    if (c.set_aside.empty()) {
      EXPECT_FALSE(fs::exists(dir + "/broken-refs"));
    }

    const git::ObjectId head = s->shadow.get_ref_target(kHeadRef).value().value();
    auto commit = git::parse_commit(s->shadow.objects().find(head).value()->bytes);
    ASSERT_TRUE(commit.has_value());
    EXPECT_EQ(commit->parents,
              c.head_kept ? std::vector<git::ObjectId>{first} : std::vector<git::ObjectId>{});
    const bool mark_kept =
        c.with_mark && std::ranges::find(c.set_aside, kMarkRef) == c.set_aside.end();
    EXPECT_EQ(s->shadow.get_ref_target(kMarkRef).value(),
              mark_kept ? std::optional<git::ObjectId>(first) : std::nullopt);
    EXPECT_EQ(fsck_problems(*s, head), "");
  }
}

}  // namespace
}  // namespace vorlan::engine
