// vorlan-bench manager TREE STORE [--runs N] [--change-list FILE]: a codebase snapshot manager
// without file watcher, with one codebase over TREE and its storage in STORE, as the sidecar runs
// it. Prints the open (start-up pass included), then medians over N runs (default 10) of:
// - a `commit` with nothing changed (without watcher every commit scans fully), and the same
//   full-scan pass sent straight to the engine;
// - a `commit` after a line is appended to each of 100 files (those of FILE, one path per line
//   relative to TREE; default: 100 tracked files picked evenly from the index), and the same pass
//   straight to the engine after another such change;
// - what each adds beside its engine job (wall time minus the job's time from send to reply,
//   measured around the engine's handle, so the pass's noise drops out): the difference of the
//   two medians is the manager's own cost per commit.
//
// vorlan-bench watch TREE STORE [--runs N] [--change-list FILE] [--writes N] [--idle SECONDS]: the
// same manager with its file watcher. Prints the watch set-up of TREE (time and watch count, on a
// watcher of its own), then: the latency from a file's write to its path pending in the engine
// (N writes, default 1,000, one at a time: p50 and p99); the median of N `commit`s with nothing
// changed and no requirement; the median of N `commit`s after a line is appended to each of the
// 100 files (once all 100 are pending); and the CPU time and resident size of the process over
// SECONDS (default 120) without edits, twice in a row (the first window may hold the lanes'
// merges of the packs the timed commits left).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/measure.h"
#include "bench/run_on.h"
#include "src/engine/snapshotter.h"
#include "src/manager/codebase_snapshot_manager.h"
#include "src/manager/inotify_watcher.h"
#include "src/manager/snapshot_metadata.h"
#include "src/manager/snapshotter_engine.h"

namespace vorlan::bench {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using manager::CodebaseEngine;
using manager::EngineHandle;

const std::string kUuid = "0b0e0f00-1111-4222-8333-444455556666";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The program's engine, timed: how long each snapshot job took from send to reply, and when
// the paths of a batch became pending (a job sent behind the batch runs once it is recorded).
// The figures live in a state that the jobs and callbacks sent to the engine share: a job queued
// behind a batch the drain forwarded just before shutdown runs on the engine thread after the
// manager has let this engine go.
class TimedEngine final : public CodebaseEngine {
 public:
  explicit TimedEngine(EngineHandle inner) : inner_(std::move(inner)) {}

  const std::string& root() const override { return inner_->root(); }
  bool ended() const override { return inner_->ended(); }
  base::OneShotReceiver<Result<engine::SnapshotResult>> snapshot(engine::SnapshotOptions options,
                                                                 bool full_scan) override {
    auto [reply, receiver] = base::make_oneshot<Result<engine::SnapshotResult>>();
    auto inner = std::make_shared<base::OneShotReceiver<Result<engine::SnapshotResult>>>(
        inner_->snapshot(std::move(options), full_scan));
    const auto sent = Clock::now();
    inner->on_complete([timing = timing_, inner, sent, reply = std::move(reply)]() mutable {
      {
        std::lock_guard lock(timing->mu);
        timing->last_job = Clock::now() - sent;
      }
      if (auto value = inner->try_receive()) (void)reply.send(std::move(*value));
    });
    return std::move(receiver);
  }
  void run(Job job) override { inner_->run(std::move(job)); }
  bool send_changed_paths(std::vector<std::string> paths) override {
    auto batch = std::make_shared<std::vector<std::string>>(paths);
    if (!inner_->send_changed_paths(std::move(paths))) return false;
    inner_->run([timing = timing_, batch](engine::Snapshotter&) {
      const auto now = Clock::now();
      std::lock_guard lock(timing->mu);
      for (const std::string& p : *batch) timing->pending.emplace(p, now);
      timing->changed.notify_all();
    });
    return true;
  }

  Clock::duration last_job() {
    std::lock_guard lock(timing_->mu);
    return timing_->last_job;
  }
  // Waits until every path of `paths` has been pending since `since`; the latest such moment.
  Clock::time_point wait_pending(const std::vector<std::string>& paths, Clock::time_point since) {
    Timing& t = *timing_;
    std::unique_lock lock(t.mu);
    Clock::time_point latest = since;
    for (const std::string& p : paths) {
      t.changed.wait(lock, [&] {
        auto it = t.pending.lower_bound({p, since});
        return it != t.pending.end() && it->first == p;
      });
      latest = std::max(latest, t.pending.lower_bound({p, since})->second);
    }
    t.pending.clear();
    return latest;
  }
  const engine::AsyncSnapshotter& handle() const {
    return dynamic_cast<const manager::SnapshotterEngine&>(*inner_).handle();
  }

 private:
  struct Timing {
    std::mutex mu;
    std::condition_variable changed;
    Clock::duration last_job{};                                   // guarded by mu
    std::set<std::pair<std::string, Clock::time_point>> pending;  // guarded by mu
  };

  const EngineHandle inner_;
  const std::shared_ptr<Timing> timing_ = std::make_shared<Timing>();
};

class TimedOpener final : public manager::EngineOpener {
 public:
  base::OneShotReceiver<Result<EngineHandle>> open(std::string root, SnapshotterConfig config,
                                                   engine::SnapshotOptions startup) override {
    auto [reply, receiver] = base::make_oneshot<Result<EngineHandle>>();
    auto inner = std::make_shared<base::OneShotReceiver<Result<EngineHandle>>>(
        inner_.open(std::move(root), std::move(config), std::move(startup)));
    inner->on_complete([inner, reply = std::move(reply)]() mutable {
      auto answered = inner->try_receive();
      if (!answered) return;
      if (!*answered) {
        (void)reply.send(std::unexpected(std::move(answered->error())));
        return;
      }
      (void)reply.send(EngineHandle(std::make_shared<TimedEngine>(std::move(**answered))));
    });
    return std::move(receiver);
  }

 private:
  manager::SnapshotterOpener inner_{nullptr};
};

struct Args {
  std::string tree, store, change_list;
  int runs = 10;
  int writes = 1000;
  int idle_seconds = 120;
};

std::optional<Args> parse(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Args a{.tree = argv[0], .store = argv[1]};
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) a.runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--change-list") == 0) a.change_list = argv[i + 1];
    if (std::strcmp(argv[i], "--writes") == 0) a.writes = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--idle") == 0) a.idle_seconds = std::atoi(argv[i + 1]);
  }
  return a;
}

// The manager under test, its one codebase and the engine behind it.
struct Bench {
  asio::io_context io;
  std::shared_ptr<manager::CodebaseSnapshotManager> manager;
  TimedEngine* engine = nullptr;
  std::vector<std::string> files;  // the 100 files a change appends to

  bool open(const Args& a, bool watcher) {
    manager::ManagerOptions options{.home = std::nullopt};
    options.threads.start_file_watcher = watcher;
    manager = manager::CodebaseSnapshotManager::create(a.store, nullptr,
                                                       std::make_shared<TimedOpener>(), options);
    const auto start = Clock::now();
    auto applied = run_on(io, manager->apply_codebase_specs({manager::CodebaseSpec{
                                  kUuid, a.tree, 1, manager::CodebaseKind::kUnspecified}}));
    if (!applied || applied->applied.empty()) {
      std::fputs("the codebase did not open\n", stderr);
      return false;
    }
    std::printf("open with start-up pass: %.3f s\n", ms(Clock::now() - start) / 1000);
    engine = &dynamic_cast<TimedEngine&>(*manager->codebases()->at(kUuid));
    files = pick_files(a.change_list);
    return !files.empty();
  }

  std::vector<std::string> pick_files(const std::string& list) {
    std::vector<std::string> out;
    if (!list.empty()) {
      std::ifstream in(list);
      for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(line);
      }
      return out;
    }
    auto listed = engine->handle()
                      .run<std::vector<std::string>>([](engine::Snapshotter& s) {
                        std::vector<std::string> picked;
                        const auto& index = s.secondary_index.index();
                        const size_t n = index.entries().size();
                        const size_t step = std::max<size_t>(1, n / 100);
                        for (size_t i = 0; i < n && picked.size() < 100; i += step) {
                          const auto& e = index.entries()[i];
                          std::string path(index.path(e));
                          if (e.mode == 0100644 && !path.starts_with(".git")) {
                            picked.push_back(path);
                          }
                        }
                        return picked;
                      })
                      .wait();
    return listed && *listed ? **listed : out;
  }

  void change(const std::string& tree, int round) {
    for (const std::string& f : files) {
      std::ofstream(tree + "/" + f, std::ios::app) << "/* manager bench " << round << " */\n";
    }
  }

  // A manager commit: its wall time and the part of it the engine job took.
  bool commit(Clock::duration& wall, Clock::duration& job) {
    const std::string message = manager::to_commit_message(
        manager::SnapshotMetadataV1{manager::SnapshotReason::manual(), std::nullopt, std::nullopt});
    const auto start = Clock::now();
    auto r = run_on(io, manager->commit(kUuid, message));
    wall = Clock::now() - start;
    if (!r) {
      std::fprintf(stderr, "commit: %s\n", r.error().message().c_str());
      return false;
    }
    job = engine->last_job();
    return true;
  }

  // The same pass sent straight to the engine: its wall time and the part the engine job took.
  bool direct(bool full_scan, Clock::duration& wall, Clock::duration& job) {
    engine::SnapshotOptions options = engine::SnapshotOptions::defaults();
    options.message = manager::to_commit_message_spec(
        manager::SnapshotMetadataV1{manager::SnapshotReason::manual(), std::nullopt, std::nullopt});
    const auto start = Clock::now();
    auto r = engine->snapshot(std::move(options), full_scan).wait();
    wall = Clock::now() - start;
    job = engine->last_job();
    return r && *r;
  }
};

}  // namespace

int run_manager(int argc, char** argv) {
  auto a = parse(argc, argv);
  if (!a) {
    std::fputs("usage: vorlan-bench manager TREE STORE [--runs N] [--change-list FILE]\n", stderr);
    return 2;
  }
  Bench b;
  if (!b.open(*a, /*watcher=*/false)) return 1;
  // Besides the engine job: what a commit adds, and what waiting for the job straight adds.
  std::vector<double> idle, idle_engine, changed, changed_engine, own, bare;
  for (int i = 0; i < a->runs; ++i) {
    Clock::duration wall{}, job{};
    if (!b.commit(wall, job)) return 1;
    idle.push_back(ms(wall));
    own.push_back(ms(wall - job));
    if (!b.direct(true, wall, job)) return 1;
    idle_engine.push_back(ms(wall));
    bare.push_back(ms(wall - job));
    b.change(a->tree, 2 * i);
    if (!b.commit(wall, job)) return 1;
    changed.push_back(ms(wall));
    own.push_back(ms(wall - job));
    b.change(a->tree, 2 * i + 1);
    if (!b.direct(true, wall, job)) return 1;
    changed_engine.push_back(ms(wall));
    bare.push_back(ms(wall - job));
  }
  std::printf("no-change commit: median %.4f s; straight to the engine: median %.4f s\n",
              median(idle) / 1000, median(idle_engine) / 1000);
  std::printf(
      "commit after %zu changed files: median %.4f s; straight to the engine: median %.4f s\n",
      b.files.size(), median(changed) / 1000, median(changed_engine) / 1000);
  std::printf(
      "beside the engine job: commit median %.3f ms, straight send and wait median %.3f ms; "
      "manager's own cost %.3f ms\n",
      median(own), median(bare), median(own) - median(bare));
  b.manager->shutdown();
  return 0;
}

int run_watch(int argc, char** argv) {
  auto a = parse(argc, argv);
  if (!a) {
    std::fputs(
        "usage: vorlan-bench watch TREE STORE [--runs N] [--change-list FILE] [--writes N] "
        "[--idle SECONDS]\n",
        stderr);
    return 2;
  }
  {
    // The set-up of one recursive watch over the tree, on a watcher of its own.
    auto own = manager::InotifyWatcher::create([](manager::NotifyResult) {});
    if (!own) {
      std::fprintf(stderr, "inotify: %s\n", own.error().message().c_str());
      return 1;
    }
    const auto start = Clock::now();
    if (auto watched = (*own)->watch(a->tree); !watched) {
      std::fprintf(stderr, "watch: %s\n", watched.error().message().c_str());
      return 1;
    }
    const double took = ms(Clock::now() - start);
    std::ifstream info("/proc/self/fdinfo/" + std::to_string((*own)->inotify_fd()));
    size_t count = 0;
    for (std::string line; std::getline(info, line);) count += line.starts_with("inotify wd:");
    std::printf("watch set-up: %.3f s, %zu watches\n", took / 1000, count);
  }

  Bench b;
  if (!b.open(*a, /*watcher=*/true)) return 1;
  Clock::duration wall{}, job{};
  if (!b.commit(wall, job)) return 1;  // the first commit after the start-up pass scans fully

  // Latency: one write at a time, to the path pending in the engine.
  std::vector<double> latency;
  for (int i = 0; i < a->writes; ++i) {
    const std::string& f = b.files[static_cast<size_t>(i) % b.files.size()];
    const auto start = Clock::now();
    std::ofstream(a->tree + "/" + f, std::ios::app) << "/* watch bench write " << i << " */\n";
    const auto pending = b.engine->wait_pending({f}, start);
    latency.push_back(ms(pending - start));
  }
  std::printf("write to pending: p50 %.3f ms, p99 %.3f ms (%d writes)\n", percentile(latency, 0.5),
              percentile(latency, 0.99), a->writes);
  if (!b.commit(wall, job)) return 1;  // takes the writes above

  std::vector<double> idle, changed, own;
  for (int i = 0; i < a->runs; ++i) {
    if (b.manager->full_scan_requirement(kUuid)) {
      std::fputs("a full-scan requirement is pending\n", stderr);
      return 1;
    }
    if (!b.commit(wall, job)) return 1;
    idle.push_back(ms(wall));
    own.push_back(ms(wall - job));
    const auto start = Clock::now();
    b.change(a->tree, i);
    b.engine->wait_pending(b.files, start);
    if (!b.commit(wall, job)) return 1;
    changed.push_back(ms(wall));
    own.push_back(ms(wall - job));
  }
  std::printf("no-change commit: median %.4f s\n", median(idle) / 1000);
  std::printf("commit after %zu changed files: median %.4f s\n", b.files.size(),
              median(changed) / 1000);
  std::printf("manager's own cost per commit: median %.3f ms\n", median(own));

  // Two idle windows of the same length. The first follows the commits above, so the repack
  // lanes may merge the packs those commits left (their first deadlines come 90 s after a pass);
  // the second shows the engine once that work is done.
  for (const char* label : {"idle", "then idle"}) {
    const double cpu_before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(a->idle_seconds));
    // Taken before the sizes are read, so that reading them is not counted.
    const double cpu = cpu_seconds() - cpu_before;
    std::printf("%s %d s: cpu %.4f s, rss %.1f MiB (peak %.1f MiB)\n", label, a->idle_seconds, cpu,
                static_cast<double>(status_kib("VmRSS")) / 1024,
                static_cast<double>(status_kib("VmHWM")) / 1024);
  }
  b.manager->shutdown();
  return 0;
}

}  // namespace vorlan::bench
