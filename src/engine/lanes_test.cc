#include "src/engine/lanes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/base/file_lock.h"
#include "src/base/metrics.h"
#include "src/base/trace.h"
#include "src/engine/lane_fixture_test.h"
#include "src/engine/snapshotter.h"

namespace vorlan::engine {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing_support::files_ending;
using testing_support::Inbox;
using testing_support::make_packs;

// Spawns nothing: records each launch and hands back a handle whose thread is a flag the test
// sets. A job is dropped at once (with a blob lane's lease).
struct FakeSpawns {
  struct Launch {
    Lane lane;
    uint64_t run_id;
    std::shared_ptr<WorkerDone> done;
  };
  std::vector<Launch> launches;
  bool fail = false;

  WorkerSpawner spawner() {
    return [this](Lane lane, uint64_t run_id, WorkerResultSender,
                  WorkerJob) -> std::expected<WorkerHandle, std::error_code> {
      if (fail)
        return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
      auto done = std::make_shared<WorkerDone>();
      launches.push_back({lane, run_id, done});
      return WorkerHandle(base::NamedThread(), done);
    };
  }
  std::vector<Lane> lanes() const {
    std::vector<Lane> out;
    for (const auto& l : launches) out.push_back(l.lane);
    return out;
  }
};

struct Engine {
  testing::TempDir tmp;
  std::unique_ptr<Snapshotter> snap;

  // An engine over a plain tree holding `files`; `adjust` changes the settings first.
  explicit Engine(const std::vector<std::string>& files = {"a.txt", "b.txt"},
                  const std::function<void(SnapshotterConfig&)>& adjust = {}) {
    testing::make_dirs(tmp / "tree");
    for (const auto& f : files) testing::write_file(tmp / ("tree/" + f), "content of " + f + "\n");
    snap = open("first", adjust);
  }
  std::unique_ptr<Snapshotter> open(const std::string& uuid,
                                    const std::function<void(SnapshotterConfig&)>& adjust = {}) {
    SnapshotterConfig config;
    config.base_dir = tmp / "base";
    config.codebase_uuid = uuid;
    if (adjust) adjust(config);
    auto opened =
        Snapshotter::open(tmp / "tree", std::move(config), ignore::UserEnv{.home = tmp / "home"});
    EXPECT_TRUE(opened.has_value()) << opened.error().debug();
    return opened ? std::move(*opened) : nullptr;
  }
  std::string shadow_pack_dir() const { return snap->shadow.shadow_dir() + "/objects/pack"; }
  std::string blob_pack_dir() const { return snap->blob_objects_dir + "/pack"; }
};

ScanPatch patch_of(std::vector<std::string> changed, std::vector<std::string> discovered = {}) {
  ScanPatch patch;
  for (const auto& p : changed) patch.changed.push_back(*RelPathBuf::try_from_bstr(p));
  for (const auto& p : discovered) patch.discovered.push_back(*RelPathBuf::try_from_bstr(p));
  return patch;
}

std::set<std::string> pending(const Snapshotter& snap) {
  std::set<std::string> out;
  for (const auto& p : snap.changes.paths()) out.insert(std::string(p.str()));
  return out;
}

WorkerResult scan_done(uint64_t run_id, uint64_t epoch, ScanPatch patch) {
  return WorkerResult{.lane = Lane::kScan,
                      .run_id = run_id,
                      .body = ScanComplete{.patch = std::move(patch), .snapshot_epoch = epoch}};
}

// A fresh engine tries both repack lanes at once and skips them below 4 pack indexes, then waits
// 90 s (shadow) and 600 s (blob); its first scan comes 300 s after start. A spawn failure counts
// as a failure of the lane.
TEST(LanesTest, FirstIterationAndSpawnFailure) {
  Engine e;
  FakeLaneClock clock;
  FakeSpawns spawns;
  Inbox inbox;
  Lanes lanes(e.snap->config, inbox.sender(), clock, LaneLimits{}, spawns.spawner());
  EXPECT_EQ(lanes.deadline(), seconds(0));
  lanes.maintain(*e.snap, 0);
  EXPECT_TRUE(spawns.launches.empty());
  EXPECT_EQ(lanes.deadline(), seconds(90));
  const LaneDuration shadow_every = *lanes.policy().interval(Lane::kShadowRepack);
  const LaneDuration blob_every = *lanes.policy().interval(Lane::kBlobRepack);
  EXPECT_EQ(lanes.policy().time_until_due(Lane::kShadowRepack, shadow_every), seconds(90));
  EXPECT_EQ(lanes.policy().time_until_due(Lane::kBlobRepack, blob_every), seconds(600));
  clock.advance(seconds(299));
  lanes.maintain(*e.snap, 0);
  EXPECT_TRUE(spawns.launches.empty());
  clock.advance(seconds(1));
  lanes.maintain(*e.snap, 0);
  EXPECT_EQ(spawns.lanes(), std::vector<Lane>{Lane::kScan});
  EXPECT_EQ(lanes.deadline(), seconds(30));  // a worker is out

  // The scan's thread never started: a failure, 30 s back-off.
  Engine other;
  FakeSpawns failing{.fail = true};
  FakeLaneClock clock2;
  Lanes lanes2(other.snap->config, inbox.sender(), clock2, LaneLimits{}, failing.spawner());
  clock2.advance(seconds(300));
  lanes2.maintain(*other.snap, 0);
  EXPECT_EQ(lanes2.policy().lane(Lane::kScan).consecutive_failures, 1u);
  EXPECT_EQ(lanes2.policy().time_until_due(Lane::kScan, seconds(300)), seconds(30));
}

// The scan worker reports modified and removed entries (not an unreadable one) and files the
// index lacks; the patch lands in the change buffer, with its metrics and span fields.
TEST(LanesTest, ScanFindsWhatTheWatcherMissed) {
  Engine e({"a.txt", "b.txt", "d.txt", "keep.txt"}, [](SnapshotterConfig& c) {
    c.shadow_repack.reset();
    c.blob_repack.reset();
  });
  // Older than the index file, so that no entry is racily clean.
  for (const char* f : {"a.txt", "b.txt", "d.txt", "keep.txt"}) {
    fs::last_write_time(e.tmp / (std::string("tree/") + f),
                        fs::file_time_type::clock::now() - std::chrono::hours(2));
  }
  testing::wait_for_the_next_second();  // the status-change times too lie before the pass
  ASSERT_TRUE(e.snap->startup(SnapshotOptions::defaults()).has_value());
  base::metrics::ScopedTestRecorder metrics;
  auto subscriber = std::make_shared<base::trace::TestSubscriber>();
  base::trace::DefaultGuard guard(subscriber);
  testing::write_file(e.tmp / "tree/a.txt", "changed, and longer than before\n");
  ASSERT_EQ(::unlink((e.tmp / "tree/b.txt").c_str()), 0);
  ASSERT_EQ(::unlink((e.tmp / "tree/d.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((e.tmp / "tree/d.txt").c_str(), 0644), 0);
  testing::write_file(e.tmp / "tree/new/c.txt", "new\n");
  testing::write_file(e.tmp / "tree/skip.tmp", "ignored by default\n");

  FakeLaneClock clock;
  Inbox inbox;
  Lanes lanes(e.snap->config, inbox.sender(), clock);
  clock.advance(seconds(300));
  lanes.maintain(*e.snap, 4);
  WorkerResult r = inbox.next();
  ASSERT_TRUE(std::holds_alternative<ScanComplete>(r.body));
  const ScanComplete& complete = std::get<ScanComplete>(r.body);
  EXPECT_EQ(complete.snapshot_epoch, 4u);
  std::vector<std::string> changed, discovered;
  for (const auto& p : complete.patch.changed) changed.emplace_back(p.str());
  for (const auto& p : complete.patch.discovered) discovered.emplace_back(p.str());
  EXPECT_EQ(changed, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(discovered, (std::vector<std::string>{"new/c.txt"}));
  EXPECT_EQ(
      metrics->counter_total("codebase_snapshot.client.scan.attempts", {{"outcome", "success"}}),
      1u);
  EXPECT_EQ(metrics->histogram_values("codebase_snapshot.client.scan.duration_ms").size(), 1u);
  EXPECT_EQ(subscriber->field_names("scan_worker"),
            (std::vector<std::string>{"entries_scanned", "changed_detected", "files_discovered",
                                      "secondary_index_entries"}));
  EXPECT_EQ(subscriber->field("scan_worker", "entries_scanned"), base::trace::FieldValue(4u));
  EXPECT_EQ(subscriber->field("scan_worker", "changed_detected"), base::trace::FieldValue(2u));

  lanes.apply_worker_result(*e.snap, std::move(r), 4);
  EXPECT_EQ(pending(*e.snap), (std::set<std::string>{"a.txt", "b.txt", "new/c.txt"}));
  EXPECT_TRUE(std::holds_alternative<LaneIdle>(lanes.policy().lane(Lane::kScan).state));
  EXPECT_EQ(lanes.deadline(), seconds(300));
  lanes.shutdown_workers();
}

// A first stale patch is dropped (counted) and a scan launched at once; when that rescan's patch
// is stale too, it is recorded and no third scan follows; the lane waits its interval. A patch
// of the current epoch is recorded.
TEST(LanesTest, StalePatchesRescanOnceThenRecord) {
  Engine e;
  e.snap->config.shadow_repack.reset();
  e.snap->config.blob_repack.reset();
  base::metrics::ScopedTestRecorder metrics;
  FakeLaneClock clock;
  FakeSpawns spawns;
  Inbox inbox;
  Lanes lanes(e.snap->config, inbox.sender(), clock, LaneLimits{}, spawns.spawner());
  const char* kStale = "codebase_snapshot.client.scan.stale_patch_dropped";

  clock.advance(seconds(300));
  lanes.maintain(*e.snap, 0);
  ASSERT_EQ(spawns.launches.size(), 1u);
  // A snapshot pass ran meanwhile (epoch 1): dropped, rescan at once.
  lanes.apply_worker_result(*e.snap, scan_done(0, 0, patch_of({"x"})), 1);
  EXPECT_EQ(metrics->counter_total(kStale), 1u);
  EXPECT_TRUE(pending(*e.snap).empty());
  EXPECT_EQ(lanes.deadline(), seconds(0));
  lanes.maintain(*e.snap, 1);
  ASSERT_EQ(spawns.launches.size(), 2u);
  EXPECT_EQ(spawns.launches[1].run_id, 1u);
  // Another pass (epoch 2) before the rescan ends: recorded this time, no further scan.
  lanes.apply_worker_result(*e.snap, scan_done(1, 1, patch_of({"y"}, {"z"})), 2);
  EXPECT_EQ(metrics->counter_total(kStale), 1u);
  EXPECT_EQ(pending(*e.snap), (std::set<std::string>{"y", "z"}));
  EXPECT_EQ(lanes.deadline(), seconds(300));
  lanes.maintain(*e.snap, 2);
  EXPECT_EQ(spawns.launches.size(), 2u);

  // The next periodic scan is an ordinary one again: fresh is recorded, stale is dropped.
  clock.advance(seconds(300));
  lanes.maintain(*e.snap, 2);
  ASSERT_EQ(spawns.launches.size(), 3u);
  lanes.apply_worker_result(*e.snap, scan_done(2, 2, patch_of({"w"})), 2);
  EXPECT_EQ(pending(*e.snap), (std::set<std::string>{"w", "y", "z"}));
  clock.advance(seconds(300));
  lanes.maintain(*e.snap, 2);
  lanes.apply_worker_result(*e.snap, scan_done(3, 2, patch_of({"v"})), 3);
  EXPECT_EQ(metrics->counter_total(kStale), 2u);
  EXPECT_EQ(lanes.deadline(), seconds(0));
}

// A scan that overruns its 600 s is timed out; its late patch changes nothing; once its thread
// has ended the lane backs off 30 s. Results of runs the lane does not watch are dropped, a
// refresh request among them unanswered.
TEST(LanesTest, TimedOutScanAndStrayResults) {
  Engine e;
  e.snap->config.shadow_repack.reset();
  e.snap->config.blob_repack.reset();
  base::metrics::ScopedTestRecorder metrics;
  FakeLaneClock clock;
  FakeSpawns spawns;
  Inbox inbox;
  Lanes lanes(e.snap->config, inbox.sender(), clock, LaneLimits{}, spawns.spawner());
  clock.advance(seconds(300));
  lanes.maintain(*e.snap, 0);
  ASSERT_EQ(spawns.launches.size(), 1u);
  clock.advance(seconds(601));
  lanes.maintain(*e.snap, 0);
  EXPECT_EQ(metrics->counter_total("codebase_snapshot.client.maintenance.worker_timeout",
                                   {{"lane", "scan"}}),
            1u);
  lanes.apply_worker_result(*e.snap, scan_done(0, 0, patch_of({"late"})), 0);
  EXPECT_TRUE(pending(*e.snap).empty());
  EXPECT_TRUE(std::holds_alternative<LaneTimedOut>(lanes.policy().lane(Lane::kScan).state));

  auto [ack_tx, ack_rx] = base::make_oneshot<RefreshAck>();
  lanes.apply_worker_result(*e.snap,
                            WorkerResult{.lane = Lane::kShadowRepack,
                                         .run_id = 0,
                                         .body = RefreshRequest{.ack = std::move(ack_tx)}},
                            0);
  EXPECT_EQ(ack_rx.try_receive().error(), base::OneShotError::kClosed);

  spawns.launches[0].done->set();
  lanes.maintain(*e.snap, 0);
  EXPECT_EQ(spawns.launches.size(), 1u);
  EXPECT_EQ(lanes.deadline(), seconds(30));
  clock.advance(seconds(30));
  lanes.maintain(*e.snap, 0);
  EXPECT_EQ(spawns.launches.size(), 2u);
}

// The paused budget skips both repack lanes (counted per target); a blob store whose
// "maintenance.lock" another open file holds is skipped with the contention counter; the scan
// still runs. Each skipped lane waits a full interval.
TEST(LanesTest, BudgetPauseAndLockContentionSkipRepacks) {
  Engine e;
  make_packs(e.tmp / "s1", e.shadow_pack_dir(), 5);
  make_packs(e.tmp / "s2", e.blob_pack_dir(), 5);
  base::metrics::ScopedTestRecorder metrics;
  FakeLaneClock clock;
  FakeSpawns spawns;
  Inbox inbox;

  auto flag = std::make_shared<std::atomic<bool>>(true);
  e.snap->config.storage_budget_pause = flag;
  {
    Lanes lanes(e.snap->config, inbox.sender(), clock, LaneLimits{}, spawns.spawner());
    lanes.maintain(*e.snap, 0);
    EXPECT_TRUE(spawns.launches.empty());
    for (const char* target : {"shadow", "blob"}) {
      EXPECT_EQ(
          metrics->counter_total("codebase_snapshot.client.repack.skipped_storage_budget_pause",
                                 {{"target", target}}),
          1u);
    }
    EXPECT_EQ(lanes.deadline(), seconds(90));
  }
  flag->store(false);
  {
    auto held = base::FileLock::try_acquire(e.snap->shared_root.maintenance_lock_path());
    ASSERT_TRUE(held.has_value() && held->has_value());
    Lanes lanes(e.snap->config, inbox.sender(), clock, LaneLimits{}, spawns.spawner());
    lanes.maintain(*e.snap, 0);
    EXPECT_EQ(spawns.lanes(), std::vector<Lane>{Lane::kShadowRepack});
    EXPECT_EQ(metrics->counter_total("codebase_snapshot.client.maintenance.lock_contention",
                                     {{"lane", "blobstore_repack"}}),
              1u);
    EXPECT_EQ(lanes.policy().time_until_due(Lane::kBlobRepack, seconds(600)), seconds(600));
  }
  {
    // Released: the blob lane takes the lock and holds it for its run.
    spawns.launches.clear();
    Lanes lanes(e.snap->config, inbox.sender(), clock, LaneLimits{}, spawns.spawner());
    lanes.maintain(*e.snap, 0);
    EXPECT_EQ(spawns.lanes(), (std::vector<Lane>{Lane::kBlobRepack, Lane::kShadowRepack}));
  }
}

// Something in the place of the blob store's "maintenance.lock" that no program makes skips every
// blob repack: said once on standard error, naming the path and what lies there, not at each
// skip; an empty directory there holds nothing to lose, and goes.
TEST(LanesTest, WhatLiesInTheMaintenanceLocksPlaceIsSaidOnce) {
  const struct {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string line;  // after "vorlan: the blob store cannot be repacked: unable to lock {path}: "
  } cases[] = {
      {"an empty directory", [](const std::string& p) { testing::make_dirs(p); }, ""},
      {"a directory with an entry", [](const std::string& p) { testing::make_dirs(p + "/kept"); },
       "a directory is in its place"},
      {"a named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "a named pipe is in its place"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e;
    make_packs(e.tmp / "s2", e.blob_pack_dir(), 5);
    const std::string path = e.snap->shared_root.maintenance_lock_path();
    c.make(path);
    FakeLaneClock clock;
    FakeSpawns spawns;
    Inbox inbox;
    ::testing::internal::CaptureStderr();
    for (int round = 0; round < 3; ++round) {
      Lanes lanes(e.snap->config, inbox.sender(), clock, LaneLimits{}, spawns.spawner());
      lanes.maintain(*e.snap, 0);
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    if (c.line.empty()) {
      EXPECT_EQ(said, "");
      EXPECT_EQ(spawns.lanes().front(), Lane::kBlobRepack);
      continue;
    }
    EXPECT_EQ(said,
              fmt::format("vorlan: the blob store cannot be repacked: unable to lock {}: {}\n",
                          path, c.line));
    for (const Lane lane : spawns.lanes()) EXPECT_NE(lane, Lane::kBlobRepack);
    // Removed, the repack runs, and the line's return would be said again.
    std::filesystem::remove_all(path);
    Lanes lanes(e.snap->config, inbox.sender(), clock, LaneLimits{}, spawns.spawner());
    spawns.launches.clear();
    lanes.maintain(*e.snap, 0);
    EXPECT_EQ(spawns.lanes().front(), Lane::kBlobRepack);
  }
}

// Finds every id through `read`, a reader of the engine.
void expect_all_read(const std::vector<std::string>& ids,
                     const std::function<bool(const git::ObjectId&)>& read) {
  for (const auto& hex : ids) {
    SCOPED_TRACE(hex);
    EXPECT_TRUE(read(*git::ObjectId::from_hex(hex)));
  }
}

// Lines of /proc/self/maps and targets of /proc/self/fd that name a deleted file under `dir`.
std::vector<std::string> deleted_under(const std::string& dir) {
  std::vector<std::string> out;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(dir) != std::string::npos && line.find("(deleted)") != std::string::npos) {
      out.push_back(line);
    }
  }
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (!ec && target.find(dir) != std::string::npos &&
        target.find("(deleted)") != std::string::npos) {
      out.push_back(target);
    }
  }
  return out;
}

// git's view of a pack directory: every pack verifies, and a repository made of those packs
// passes a full fsck.
void expect_git_clean(const testing::TempDir& tmp, const std::string& pack_dir,
                      const std::string& name) {
  for (const auto& pack : files_ending(pack_dir, ".pack")) {
    testing::git(tmp / "", {"verify-pack", "-v", pack});
  }
  const std::string copy = tmp / ("copy-" + name);
  testing::git(tmp / "", {"init", "-q", "--bare", copy});
  for (const auto& e : fs::directory_iterator(pack_dir)) {
    fs::copy_file(e.path(), copy + "/objects/pack/" + e.path().filename().string());
  }
  testing::git(copy, {"fsck", "--full"});
}

// The shadow lane's handshake: while the engine has not answered, the superseded packs stay;
// after Proceed they are deleted and every object still reads through the engine's store; once
// the engine has taken the outcome, it holds no descriptor or map of a deleted pack.
TEST(LanesTest, ShadowRepackHandshake) {
  Engine e({"a.txt"}, [](SnapshotterConfig& c) {
    c.shadow_repack->min_age = seconds(0);
    c.blob_repack.reset();
    c.scan_interval.reset();
  });
  const std::string pack_dir = e.shadow_pack_dir();
  const auto ids = make_packs(e.tmp / "scratch", pack_dir, 5);
  const auto before = files_ending(pack_dir, ".pack");
  auto read_shadow = [&](const git::ObjectId& id) {
    auto found = e.snap->shadow.objects().find(id);
    return found.has_value() && found->has_value();
  };
  expect_all_read(ids, read_shadow);  // the engine now holds the five packs open

  FakeLaneClock clock;
  Inbox inbox;
  Lanes lanes(e.snap->config, inbox.sender(), clock);
  lanes.maintain(*e.snap, 0);
  WorkerResult request = inbox.next();
  ASSERT_TRUE(std::holds_alternative<RefreshRequest>(request.body));
  // The engine is busy: nothing is deleted yet.
  EXPECT_EQ(files_ending(pack_dir, ".pack").size(), 6u);
  lanes.apply_worker_result(*e.snap, std::move(request), 0);
  WorkerResult finished = inbox.next();
  ASSERT_TRUE(std::holds_alternative<RepackFinished>(finished.body));
  EXPECT_EQ(std::get<RepackFinished>(finished.body).outcome.kind, RepackOutcome::Kind::kMerged);
  const auto after = files_ending(pack_dir, ".pack");
  ASSERT_EQ(after.size(), 1u);
  for (const auto& old : before) EXPECT_FALSE(fs::exists(old));
  expect_all_read(ids, read_shadow);

  lanes.apply_worker_result(*e.snap, std::move(finished), 0);
  lanes.shutdown_workers();  // joins the finished worker
  EXPECT_EQ(deleted_under(pack_dir), std::vector<std::string>{});
  expect_all_read(ids, read_shadow);
  EXPECT_EQ(lanes.policy().lane(Lane::kShadowRepack).consecutive_failures, 0u);
  expect_git_clean(e.tmp, pack_dir, "shadow");
}

// The blob lane's handshake, read through this engine's blob reader and through a second engine
// of the same tree; afterwards this engine holds nothing of the deleted packs.
TEST(LanesTest, BlobRepackHandshakeWithASecondEngine) {
  Engine e({"a.txt"}, [](SnapshotterConfig& c) {
    c.blob_repack->min_age = seconds(0);
    c.shadow_repack.reset();
    c.scan_interval.reset();
  });
  auto second = e.open("second");
  ASSERT_EQ(second->blob_objects_dir, e.snap->blob_objects_dir);
  const std::string pack_dir = e.blob_pack_dir();
  const auto ids = make_packs(e.tmp / "scratch", pack_dir, 5);
  auto reader_of = [](Snapshotter& s) {
    return [&s](const git::ObjectId& id) {
      std::string out;
      storage::PackDataCache cache;
      auto kind = s.shadow.borrow_external()->read_object(id, out, cache);
      return kind.has_value() && kind->has_value();
    };
  };
  expect_all_read(ids, reader_of(*e.snap));
  expect_all_read(ids, reader_of(*second));

  FakeLaneClock clock;
  Inbox inbox;
  Lanes lanes(e.snap->config, inbox.sender(), clock);
  lanes.maintain(*e.snap, 0);
  WorkerResult request = inbox.next();
  ASSERT_TRUE(std::holds_alternative<RefreshRequest>(request.body));
  EXPECT_EQ(files_ending(pack_dir, ".pack").size(), 6u);
  lanes.apply_worker_result(*e.snap, std::move(request), 0);
  WorkerResult finished = inbox.next();
  ASSERT_EQ(std::get<RepackFinished>(finished.body).outcome.kind, RepackOutcome::Kind::kMerged);
  ASSERT_EQ(files_ending(pack_dir, ".pack").size(), 1u);
  expect_all_read(ids, reader_of(*e.snap));
  expect_all_read(ids, reader_of(*second));
  second.reset();

  lanes.apply_worker_result(*e.snap, std::move(finished), 0);
  lanes.shutdown_workers();
  EXPECT_EQ(deleted_under(pack_dir), std::vector<std::string>{});
  expect_all_read(ids, reader_of(*e.snap));
  expect_git_clean(e.tmp, pack_dir, "blob");
}

// A repack of either lane leaves the known-packs record true once the engine has answered its
// refresh, without the engine ever taking the worker's finish (a close after the answer to
// "shutdown" may not): the merged pack is named, the packs it superseded are not, also after a
// pass notes the readers that still list them. A real loss stays found.
TEST(LanesTest, TheRecordIsTrueOnceARepackWasAnswered) {
  for (const Lane lane : {Lane::kShadowRepack, Lane::kBlobRepack}) {
    SCOPED_TRACE(lane_name(lane));
    const bool blob = lane == Lane::kBlobRepack;
    Engine e({"a.txt"}, [blob](SnapshotterConfig& c) {
      (blob ? c.blob_repack : c.shadow_repack)->min_age = seconds(0);
      (blob ? c.shadow_repack : c.blob_repack).reset();
      c.scan_interval.reset();
    });
    const std::string pack_dir = blob ? e.blob_pack_dir() : e.shadow_pack_dir();
    const std::string shadow_dir = e.snap->shadow.shadow_dir();
    const std::string& blob_objects_dir = e.snap->blob_objects_dir;
    make_packs(e.tmp / "scratch", pack_dir, 5);
    e.snap->record_known_packs();
    const std::string record =
        testing::read_file(shadow_dir + "/" + std::string(storage::kKnownPacksFile));
    const auto before = files_ending(pack_dir, ".idx");
    for (const auto& idx : before) {
      ASSERT_NE(record.find(fs::path(idx).stem().string()), std::string::npos) << record;
    }

    FakeLaneClock clock;
    Inbox inbox;
    Lanes lanes(e.snap->config, inbox.sender(), clock);
    lanes.maintain(*e.snap, 0);
    WorkerResult request = inbox.next();
    ASSERT_TRUE(std::holds_alternative<RefreshRequest>(request.body));
    lanes.apply_worker_result(*e.snap, std::move(request), 0);
    WorkerResult finished = inbox.next();  // never applied
    ASSERT_EQ(std::get<RepackFinished>(finished.body).outcome.kind, RepackOutcome::Kind::kMerged);
    const auto merged = files_ending(pack_dir, ".idx");
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_FALSE(storage::known_packs_gone(shadow_dir, blob_objects_dir));

    // A pass that settles the record after its publish, its readers not yet told of the deletion.
    e.snap->settle_known_packs(/*looked=*/true);
    EXPECT_FALSE(storage::known_packs_gone(shadow_dir, blob_objects_dir));
    lanes.shutdown_workers();

    fs::remove(merged[0]);
    EXPECT_TRUE(storage::known_packs_gone(shadow_dir, blob_objects_dir));
  }
}

// A shadow store that cannot re-read its pack directory answers Abort: the packs stay and the
// lane waits six hours (counted). On the blob lane an aborted refresh backs off by the table.
TEST(LanesTest, RefusedRefreshBacksOff) {
  base::metrics::ScopedTestRecorder metrics;
  Engine e({"a.txt"}, [](SnapshotterConfig& c) {
    c.shadow_repack->min_age = seconds(0);
    c.blob_repack.reset();
    c.scan_interval.reset();
  });
  const std::string pack_dir = e.shadow_pack_dir();
  make_packs(e.tmp / "scratch", pack_dir, 5);
  FakeLaneClock clock;
  Inbox inbox;
  Lanes lanes(e.snap->config, inbox.sender(), clock);
  lanes.maintain(*e.snap, 0);
  WorkerResult request = inbox.next();
  ASSERT_TRUE(std::holds_alternative<RefreshRequest>(request.body));
  // The directory cannot be examined while the engine refreshes.
  const std::string moved = e.tmp / "moved-pack";
  fs::rename(pack_dir, moved);
  fs::create_directory_symlink(pack_dir, pack_dir);  // a loop: stat fails with ELOOP
  lanes.apply_worker_result(*e.snap, std::move(request), 0);
  WorkerResult finished = inbox.next();
  fs::remove(pack_dir);
  fs::rename(moved, pack_dir);
  ASSERT_EQ(std::get<RepackFinished>(finished.body).outcome.kind,
            RepackOutcome::Kind::kRefreshAborted);
  EXPECT_EQ(files_ending(pack_dir, ".pack").size(), 6u);
  lanes.apply_worker_result(*e.snap, std::move(finished), 0);
  EXPECT_EQ(
      metrics->counter_total("codebase_snapshot.client.repack.shadow_refresh_abort_long_backoff"),
      1u);
  EXPECT_EQ(lanes.deadline(), seconds(21600));
  lanes.shutdown_workers();

  FakeSpawns spawns;
  Engine b({"a.txt"}, [](SnapshotterConfig& c) {
    c.shadow_repack.reset();
    c.scan_interval.reset();
  });
  make_packs(b.tmp / "scratch", b.blob_pack_dir(), 4);
  Lanes blob(b.snap->config, inbox.sender(), clock, LaneLimits{}, spawns.spawner());
  blob.maintain(*b.snap, 0);
  ASSERT_EQ(spawns.lanes(), std::vector<Lane>{Lane::kBlobRepack});
  blob.apply_worker_result(
      *b.snap,
      WorkerResult{.lane = Lane::kBlobRepack,
                   .run_id = 0,
                   .body = RepackFinished{{.kind = RepackOutcome::Kind::kRefreshAborted}}},
      0);
  EXPECT_EQ(blob.deadline(), seconds(30));
}

// The engine ends while a repack waits for its acknowledgement: the worker sees its channel
// closed, keeps the superseded packs and ends, and the engine is done waiting for it at once.
TEST(LanesTest, ShutdownWhileARepackWaits) {
  Engine e({"a.txt"}, [](SnapshotterConfig& c) {
    c.shadow_repack->min_age = seconds(0);
    c.blob_repack.reset();
    c.scan_interval.reset();
  });
  const std::string pack_dir = e.shadow_pack_dir();
  make_packs(e.tmp / "scratch", pack_dir, 5);
  SteadyLaneClock clock;
  auto inbox = std::make_unique<Inbox>();
  Lanes lanes(e.snap->config, inbox->sender(), clock);
  lanes.maintain(*e.snap, 0);
  // Wait for the request to be queued, then drop the inbox with it (the request unanswered).
  {
    auto request = inbox->rx.receive();
    ASSERT_TRUE(request.has_value());
  }
  inbox.reset();
  const auto began = std::chrono::steady_clock::now();
  lanes.shutdown_workers();
  EXPECT_LT(std::chrono::steady_clock::now() - began, seconds(5));
  EXPECT_FALSE(lanes.policy().out(Lane::kShadowRepack));
  EXPECT_EQ(files_ending(pack_dir, ".pack").size(), 6u);
}

// A worker that does not end is waited for about 5 s (polled every 50 ms), then let run on; a
// finished one is joined at once.
TEST(LanesTest, ShutdownGivesUpOnAHungWorker) {
  Engine e({"a.txt"}, [](SnapshotterConfig& c) {
    c.shadow_repack.reset();
    c.blob_repack.reset();
  });
  FakeLaneClock clock;
  Inbox inbox;
  auto release = std::make_shared<std::latch>(1);
  std::shared_ptr<WorkerDone> done;
  WorkerSpawner hung = [release, &done](Lane lane, uint64_t run_id, WorkerResultSender results,
                                        WorkerJob) {
    auto worker = spawn_worker(lane, run_id, std::move(results),
                               [release](WorkerResultSender) { release->wait(); });
    if (worker) done = worker->done();
    return worker;
  };
  Lanes lanes(e.snap->config, inbox.sender(), clock, LaneLimits{}, hung);
  clock.advance(seconds(300));
  lanes.maintain(*e.snap, 0);
  ASSERT_TRUE(lanes.policy().out(Lane::kScan));
  lanes.shutdown_workers();
  EXPECT_EQ(clock.waits(), 100u);  // 5 s of 50 ms polls: the first time over 4 whole seconds
  EXPECT_FALSE(lanes.policy().out(Lane::kScan));
  release->count_down();  // the detached worker owns what it uses and ends by itself
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->wait_for(std::chrono::minutes(5)));
}

}  // namespace
}  // namespace vorlan::engine
