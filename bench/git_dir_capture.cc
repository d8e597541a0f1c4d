// vorlan-bench git-dir-capture ROOT [REPS]: lists the `.git` state files of the working tree ROOT
// as a snapshot captures them, and sanitises ROOT/.git/config, REPS times each (default 20).
// Prints one line: entries, the median seconds of one capture, config bytes, the median seconds of
// one sanitising pass.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "src/storage/git_dir_capture.h"
#include "src/storage/sanitized_config.h"

namespace vorlan::bench {
namespace {

template <typename F>
double median_seconds(int reps, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < reps; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::ranges::sort(times);
  return times[times.size() / 2];
}

}  // namespace

int run_git_dir_capture(int argc, char** argv) {
  if (argc < 1 || argc > 2) {
    std::fputs("usage: vorlan-bench git-dir-capture ROOT [REPS]\n", stderr);
    return 2;
  }
  const std::string root = argv[0];
  const int reps = argc == 2 ? std::max(1, std::atoi(argv[1])) : 20;
  size_t entries = 0;
  const double capture =
      median_seconds(reps, [&] { entries = storage::enumerate_git_dir(root).size(); });
  std::ifstream in(root + "/.git/config", std::ios::binary);
  std::stringstream raw;
  raw << in.rdbuf();
  const std::string config = raw.str();
  size_t out_bytes = 0;
  const double sanitise =
      median_seconds(reps, [&] { out_bytes = storage::sanitize_config(config).size(); });
  std::printf("entries %zu capture %.6f s config %zu bytes -> %zu bytes sanitise %.6f s\n", entries,
              capture, config.size(), out_bytes, sanitise);
  return 0;
}

}  // namespace vorlan::bench
