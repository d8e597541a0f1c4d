// vorlan-bench snapshot TREE STORE [--change-list FILE] [--passes N]: the snapshot passes of one
// codebase, on this thread. Opens TREE with its storage in STORE (codebase "bench") and runs the
// start-up pass (the first snapshot), timed together; then prints medians of N passes each
// (default 10): a no-change full pass (every index entry compared with the disk, the discovery
// walk beside it), a no-change incremental pass, and a pass after a line is appended to every
// file of FILE (one path per line, relative to TREE), those paths given as the change set; then
// the peak resident size over 20 incremental passes (VmHWM reset first), with the entry count.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/measure.h"
#include "src/engine/snapshotter.h"

namespace vorlan::bench {
namespace {

using Clock = std::chrono::steady_clock;

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int run_snapshot(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: vorlan-bench snapshot TREE STORE [--change-list FILE] [--passes N]\n",
               stderr);
    return 2;
  }
  const std::string tree = argv[0];
  SnapshotterConfig config;
  config.base_dir = argv[1];
  config.codebase_uuid = "bench";
  int passes = 10;
  std::vector<std::string> targets;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--passes") == 0) passes = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--change-list") == 0) {
      std::ifstream in(argv[i + 1]);
      for (std::string line; std::getline(in, line);) {
        if (!line.empty()) targets.push_back(line);
      }
    }
  }

  const auto start = Clock::now();
  auto opened = engine::Snapshotter::open(tree, std::move(config));
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  engine::Snapshotter& s = **opened;
  if (auto started = s.startup(engine::SnapshotOptions::defaults()); !started) {
    std::fprintf(stderr, "startup: %s\n", started.error().message().c_str());
    return 1;
  }
  std::printf("first snapshot (open and start-up pass): %.3f s, %zu entries\n",
              millis_since(start) / 1000, s.secondary_index.index().entries().size());

  auto timed_pass = [&](std::vector<double>& into) {
    const auto t = Clock::now();
    auto r = s.snapshot(engine::SnapshotOptions::defaults());
    into.push_back(millis_since(t));
    if (!r) std::fprintf(stderr, "pass: %s\n", r.error().message().c_str());
    return r.has_value();
  };
  std::vector<double> full, incremental, changed;
  for (int i = 0; i < passes; ++i) {
    s.needs_full_scan = true;
    if (!timed_pass(full)) return 1;
  }
  for (int i = 0; i < passes; ++i) {
    if (!timed_pass(incremental)) return 1;
  }
  for (int i = 0; i < passes; ++i) {
    for (const std::string& path : targets) {
      std::ofstream(tree + "/" + path, std::ios::app) << "/* snapshot pass " << i << " */\n";
      s.changes.record_canonical(*RelPathBuf::try_from_bstr(path));
    }
    if (!timed_pass(changed)) return 1;
  }
  std::printf(
      "no-change full pass: median %.2f ms; no-change incremental pass: median %.2f ms; "
      "%zu changed files as the change set: median %.2f ms\n",
      median(full), median(incremental), targets.size(), median(changed));

  std::ofstream("/proc/self/clear_refs") << "5";
  std::vector<double> rss_passes;
  for (int i = 0; i < 20; ++i) {
    if (!timed_pass(rss_passes)) return 1;
  }
  std::printf(
      "peak RSS over 20 incremental passes: %.1f MB with %zu entries (resident after them: "
      "%.1f MB anonymous, %.1f MB of mapped files)\n",
      static_cast<double>(status_kib("VmHWM")) / 1024, s.secondary_index.index().entries().size(),
      static_cast<double>(status_kib("RssAnon")) / 1024,
      static_cast<double>(status_kib("RssFile")) / 1024);
  return 0;
}

}  // namespace vorlan::bench
