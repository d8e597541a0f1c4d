// vorlan-bench diff DIR [REPS]: change detection on an unchanged tree. Builds the secondary index
// of DIR by a full scan on an empty index (stat data and modes as observed; blob ids are left null,
// since change detection never reads them), writes it to a scratch directory and loads it back,
// then times REPS (default 5) rounds of
// - a full scan (every entry compared with the disk beside the discovery walk: what a periodic
//   scan does), printed as "full-scan entries N changes N seconds S cpu S";
// - the two halves of it alone, one after the other, printed as "diff-only changes N seconds S
//   cpu S discover-only changes N seconds S cpu S";
// - diff_paths of 1,000 indexed paths spread over the tree, in shuffled order (what a batch from
//   the file watcher costs), printed as "diff-paths paths N changes N seconds S cpu S".
// The build is printed first as "build entries N seconds S". CPU time is the process's user plus
// system time over the round. Nothing is written inside DIR.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "src/base/ignore_config.h"
#include "src/scan/change_detection.h"
#include "src/scan/secondary_index.h"

namespace vorlan::bench {
namespace {

struct Clock {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = cpu_seconds();
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  }
  double cpu_used() const { return cpu_seconds() - cpu; }
};

// Writes `index` to `path` and loads it back, so that the index carries the file's own time.
Result<scan::SecondaryIndex> write_and_reload(const scan::SecondaryIndex& index,
                                              const std::string& path) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(tmp.c_str());
    std::exit(1);
  }
  const auto written = index.index().write(fd);
  ::close(fd);
  if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
  return scan::SecondaryIndex::at_or_default(path);
}

}  // namespace

int run_diff(int argc, char** argv) {
  if (argc < 1 || argc > 2) {
    std::fputs("usage: vorlan-bench diff DIR [REPS]\n", stderr);
    return 2;
  }
  char resolved[PATH_MAX];
  if (::realpath(argv[0], resolved) == nullptr) {
    std::perror(argv[0]);
    return 1;
  }
  const std::string root = resolved;
  const int reps = argc == 2 ? std::max(1, std::atoi(argv[1])) : 5;

  char scratch_template[] = "/tmp/vorlan-bench-diff-XXXXXX";
  if (::mkdtemp(scratch_template) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string scratch = scratch_template;
  const std::string index_path = scratch + "/secondary-index";

  const ignore::UserEnv env = ignore::UserEnv::current();
  const IgnoreConfig config;
  const scan::ScanContext context{.root = root,
                                  .ignore = config,
                                  .ignore_node = scan::IgnoreNode::create(root, config, env),
                                  .env = env};

  auto empty = scan::SecondaryIndex::at_or_default(index_path);
  if (!empty) {
    std::fprintf(stderr, "cannot open %s\n", index_path.c_str());
    return 1;
  }
  const Clock build_clock;
  scan::Patch patch;
  for (auto& change : empty->full_scan(context)) {
    if (change.reason.kind != scan::DiffReason::Kind::kAdded) continue;
    const scan::Observation& seen = change.reason.observation;
    patch.emplace_back(
        std::move(change.path),
        scan::PatchOp::upsert(git::ObjectId(), scan::blob_mode(seen.metadata), seen.stat));
  }
  empty->apply_patch(patch);
  auto index = write_and_reload(*empty, index_path);
  if (!index) {
    std::fprintf(stderr, "cannot load %s\n", index_path.c_str());
    return 1;
  }
  const scan::IndexSlice slice = index->slice();
  std::printf("build entries %zu seconds %.3f\n", slice.entries().size(), build_clock.seconds());

  // 1,000 paths spread evenly over the index, in an order a watcher might report them.
  std::vector<RelPathBuf> picked;
  const size_t n = slice.entries().size();
  const size_t want = std::min<size_t>(1000, n);
  for (size_t i = 0; i < want; ++i) {
    picked.push_back(*RelPathBuf::try_from_bstr(slice.path(slice.entries()[i * n / want])));
  }
  std::shuffle(picked.begin(), picked.end(), std::mt19937(12));
  const std::vector<RelPath> paths(picked.begin(), picked.end());

  for (int r = 0; r < reps; ++r) {
    const Clock full;
    const size_t changes = index->full_scan(context).size();
    const double full_secs = full.seconds(), full_cpu = full.cpu_used();
    std::printf("full-scan entries %zu changes %zu seconds %.3f cpu %.3f\n", n, changes, full_secs,
                full_cpu);
    const Clock diff_only;
    const size_t diff_changes = slice.diff(context).size();
    const double diff_secs = diff_only.seconds(), diff_cpu = diff_only.cpu_used();
    const Clock walk_only;
    const size_t walk_changes = slice.discover(context).size();
    const double walk_secs = walk_only.seconds(), walk_cpu = walk_only.cpu_used();
    std::printf(
        "diff-only changes %zu seconds %.3f cpu %.3f discover-only changes %zu seconds "
        "%.3f cpu %.3f\n",
        diff_changes, diff_secs, diff_cpu, walk_changes, walk_secs, walk_cpu);
    const Clock some;
    const size_t some_changes = slice.diff_paths(paths, context).size();
    const double some_secs = some.seconds(), some_cpu = some.cpu_used();
    std::printf("diff-paths paths %zu changes %zu seconds %.4f cpu %.4f\n", paths.size(),
                some_changes, some_secs, some_cpu);
    std::fflush(stdout);
  }
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return 0;
}

}  // namespace vorlan::bench
