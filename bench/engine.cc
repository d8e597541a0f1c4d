// vorlan-bench engine TREE STORE [--uuid U] [--passes N] [--change-list FILE] [--storm N]:
// drives one codebase's engine thread through its handle from this (another) thread, as the
// manager does. Opens TREE with its storage in STORE (codebase U, default "bench") and prints the
// open's wall time (start-up pass included). Then prints medians of:
// - a no-change `commit`, from send to reply (20 of them);
// - an empty job's round trip (1,000 of them);
// - N passes (default 10) each after appending a line to every file of FILE (one path per line,
//   relative to TREE; default: 100 tracked files picked evenly from the index), the paths sent as
//   one batch and then `commit`, from the send to the reply;
// - with --storm N (default 1,000,000): N one-path batches over 20,000 distinct tracked paths,
//   sent while a job holds the engine: the median and 99th percentile of one send, the growth
//   of the peak resident size over the storm, and the pending changes the next pass finds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "src/engine/async_snapshotter.h"
#include "src/engine/snapshotter.h"

namespace vorlan::bench {
namespace {

using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int run_engine(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(
        "usage: vorlan-bench engine TREE STORE [--uuid U] [--passes N] [--change-list FILE] "
        "[--storm N]\n",
        stderr);
    return 2;
  }
  const std::string tree = argv[0];
  SnapshotterConfig config;
  config.base_dir = argv[1];
  config.codebase_uuid = "bench";
  int passes = 10;
  long storm = 1000000;
  std::string change_list;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--uuid") == 0) config.codebase_uuid = argv[i + 1];
    if (std::strcmp(argv[i], "--passes") == 0) passes = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--change-list") == 0) change_list = argv[i + 1];
    if (std::strcmp(argv[i], "--storm") == 0) storm = std::atol(argv[i + 1]);
  }

  const auto start = Clock::now();
  auto opened =
      engine::AsyncSnapshotter::open(tree, std::move(config), engine::SnapshotOptions::defaults());
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  const engine::AsyncSnapshotter& h = *opened;
  std::printf("open with start-up pass: %.3f s\n", micros_since(start) / 1e6);

  std::vector<double> idle;
  for (int i = 0; i < 20; ++i) {
    const auto t = Clock::now();
    if (!commit_ok(h)) return 1;
    idle.push_back(micros_since(t) / 1000);
  }
  std::vector<double> trips;
  for (int i = 0; i < 1000; ++i) {
    const auto t = Clock::now();
    auto r = h.run<int>([](engine::Snapshotter&) { return 0; }).wait();
    trips.push_back(micros_since(t));
    if (!r) return 1;
  }
  std::printf("no-change commit: median %.2f ms; empty job round trip: median %.1f us\n",
              percentile(idle, 0.5), percentile(trips, 0.5));

  std::vector<std::string> targets;
  if (!change_list.empty()) {
    std::ifstream in(change_list);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) targets.push_back(line);
    }
  } else {
    targets = tracked_files(h, 100);
  }
  std::vector<double> changed;
  for (int i = 0; i < passes; ++i) {
    for (const std::string& path : targets) {
      std::ofstream(tree + "/" + path, std::ios::app) << "/* engine pass " << i << " */\n";
    }
    const auto t = Clock::now();
    if (!h.send_changed_paths(targets) || !commit_ok(h)) return 1;
    changed.push_back(micros_since(t) / 1000);
  }
  std::printf("%d passes of %zu changed files (batch, then commit): median %.2f ms\n", passes,
              targets.size(), percentile(changed, 0.5));

  if (storm <= 0) return 0;
  std::vector<std::string> distinct = tracked_files(h, 20000);
  std::latch entered(1), released(1);
  auto held = h.run<int>([&](engine::Snapshotter&) {
    entered.count_down();
    released.wait();
    return 0;
  });
  entered.wait();
  // Touched before the peak is reset: the timings are not the engine's memory.
  std::vector<double> sends(static_cast<size_t>(storm), 0.0);
  reset_peak_rss();
  const long rss_before = peak_rss_kib();
  for (long i = 0; i < storm; ++i) {
    std::vector<std::string> one{distinct[static_cast<size_t>(i) % distinct.size()]};
    const auto t = Clock::now();
    if (!h.send_changed_paths(std::move(one))) return 1;
    sends[static_cast<size_t>(i)] = micros_since(t);
  }
  const long rss_after = peak_rss_kib();
  released.count_down();
  (void)held.wait();
  auto pending = h.run<size_t>([](engine::Snapshotter& s) { return s.changes.size(); }).wait();
  std::printf(
      "storm of %ld one-path batches over %zu paths during a job: send median %.3f us, p99 "
      "%.3f us; peak RSS growth %.1f MB; pending changes %zu\n",
      storm, distinct.size(), percentile(sends, 0.5), percentile(sends, 0.99),
      static_cast<double>(rss_after - rss_before) / 1024.0, pending && *pending ? **pending : 0);
  return commit_ok(h) ? 0 : 1;
}

}  // namespace vorlan::bench
