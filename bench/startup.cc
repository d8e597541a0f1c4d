// vorlan-bench startup TREE STORE [--uuid U] [--passes N] [--change K]: opens the codebase TREE
// with its storage in STORE (codebase U, default "bench") and runs its start-up pass, timed
// together, as the engine does when a codebase is added; prints the wall time and what the first
// snapshot did. With --passes, then times 20 incremental passes with nothing changed (median,
// `.git` capture included), resets the peak RSS, and runs N passes each after appending a line to
// K tracked files (recorded as the watcher would); prints their median and the peak RSS.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "src/engine/snapshotter.h"

namespace vorlan::bench {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int run_startup(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: vorlan-bench startup TREE STORE [--uuid U] [--passes N] [--change K]\n",
               stderr);
    return 2;
  }
  const std::string tree = argv[0];
  SnapshotterConfig config;
  config.base_dir = argv[1];
  config.codebase_uuid = "bench";
  int passes = 0;
  size_t change = 100;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--uuid") == 0) config.codebase_uuid = argv[i + 1];
    if (std::strcmp(argv[i], "--passes") == 0) passes = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--change") == 0) change = std::strtoul(argv[i + 1], nullptr, 10);
  }

  engine::SnapshotResult first;
  const auto start = Clock::now();
  auto opened = engine::Snapshotter::open(tree, std::move(config));
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  engine::Snapshotter& s = **opened;
  s.set_writer_for_testing([&](engine::Snapshotter& self, const engine::SnapshotMode& mode,
                               bool full_rebuild, const engine::SnapshotOptions& options) {
    auto r = engine::Snapshotter::engine_writer(self, mode, full_rebuild, options);
    if (r) first = *r;
    return r;
  });
  auto started = s.startup(engine::SnapshotOptions::defaults());
  const double startup_s = seconds_since(start);
  if (!started) {
    std::fprintf(stderr, "startup: %s\n", started.error().message().c_str());
    return 1;
  }
  std::printf(
      "startup %s: wall=%.3f s entries=%zu blobs_written=%lu blobs_reused=%lu bytes_written=%lu "
      "strategy=%s\n",
      s.config.codebase_uuid.c_str(), startup_s, s.secondary_index.index().entries().size(),
      static_cast<unsigned long>(first.blobs_written),
      static_cast<unsigned long>(first.blobs_reused),
      static_cast<unsigned long>(first.bytes_written),
      std::string(engine::tree_strategy_name(first.tree_strategy)).c_str());
  if (passes <= 0) return 0;

  std::vector<double> idle;
  for (int i = 0; i < 20; ++i) {
    const auto t = Clock::now();
    auto r = s.snapshot(engine::SnapshotOptions::defaults());
    idle.push_back(seconds_since(t) * 1000);
    if (!r) {
      std::fprintf(stderr, "pass: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  // The files to change: every n-th regular file of the index, outside the `.git` capture.
  std::vector<std::string> targets;
  const auto& index = s.secondary_index.index();
  const size_t step = std::max<size_t>(1, index.entries().size() / std::max<size_t>(1, change));
  for (size_t i = 0; i < index.entries().size() && targets.size() < change; i += step) {
    const auto& e = index.entries()[i];
    std::string path(index.path_bytes().substr(e.path_start, e.path_len));
    if (e.mode == 0100644 && !path.starts_with(".git")) targets.push_back(path);
  }
  reset_peak_rss();
  std::vector<double> changed;
  for (int i = 0; i < passes; ++i) {
    for (const std::string& path : targets) {
      std::ofstream(tree + "/" + path, std::ios::app) << "/* pass " << i << " */\n";
      s.changes.record_canonical(*RelPathBuf::try_from_bstr(path));
    }
    const auto t = Clock::now();
    auto r = s.snapshot(engine::SnapshotOptions::defaults());
    changed.push_back(seconds_since(t) * 1000);
    if (!r) {
      std::fprintf(stderr, "pass: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  std::printf(
      "idle incremental pass: median=%.2f ms; %d passes of %zu changed files: median=%.2f "
      "ms; peak RSS after them %.1f MB with %zu entries\n",
      median(idle), passes, targets.size(), median(changed), peak_rss_kib() / 1024.0,
      index.entries().size());
  return 0;
}

}  // namespace vorlan::bench
