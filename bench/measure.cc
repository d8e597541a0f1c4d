/*
 * Takes measurements from procfs, getrusage and the engine, and reduces lists of timings to one
 * figure. The two engine functions send work through the handle and block until it answers, so the
 * index is read inside the engine's job, and only copied paths come back.
 */
#include "bench/measure.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "src/engine/snapshotter.h"

namespace vorlan::bench {

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  // The product is cut to an index: of 4 values, 0.5 gives index 2, while 1.0 gives 4, which is
  // clamped to 3.
  const auto at = static_cast<size_t>(p * static_cast<double>(values.size()));
  return values[std::min(values.size() - 1, at)];
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

long status_kib(std::string_view name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // Requiring the colon right after the name keeps a name from matching a longer field that
    // begins with it.
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::atol(line.c_str() + name.size() + 1);
    }
  }
  return -1;
}

long peak_rss_kib() { return status_kib("VmHWM"); }

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

std::vector<std::string> tracked_files(const engine::AsyncSnapshotter& handle, size_t count) {
  auto listed = handle
                    .run<std::vector<std::string>>([count](engine::Snapshotter& s) {
                      std::vector<std::string> out;
                      const auto& index = s.secondary_index.index();
                      const size_t n = index.entries().size();
                      // With 250 entries and a count of 100 the step is 2, so sampling can stop
                      // before the index's end. Entries the filter rejects still use up a step, so
                      // fewer than `count` may return.
                      const size_t step = std::max<size_t>(1, n / std::max<size_t>(1, count));
                      for (size_t i = 0; i < n && out.size() < count; i += step) {
                        const auto& e = index.entries()[i];
                        std::string path(index.path(e));
                        if (e.mode == 0100644 && !path.starts_with(".git")) out.push_back(path);
                      }
                      return out;
                    })
                    .wait();
  return listed && *listed ? **listed : std::vector<std::string>{};
}

bool commit_ok(const engine::AsyncSnapshotter& handle) {
  auto r = handle.commit(engine::SnapshotOptions::defaults()).wait();
  // An empty outer result carries no error to print, so it is tested first.
  if (!r || !*r) {
    std::fprintf(stderr, "commit: %s\n", r ? r->error().message().c_str() : "engine closed");
    return false;
  }
  return true;
}

}  // namespace vorlan::bench
