// vorlan-bench upload-pack TREE STORE [--runs N]: the packs an upload stages. Tracks TREE through
// a manager (storage in STORE, file watcher off) and takes its start-up snapshot, marks it
// registered, rewrites 100 tracked files (appending a line) and commits. Then prints, each as
// objects, bytes and seconds:
// - the increment: generate_packfile, median of N runs (default 5), the staged pack removed
//   between runs, and the first run alone (the engine has not read the registered trees yet);
// - with the mark removed, the first upload of the whole tree, median of N runs;
// - how long a snapshot sent right behind a whole-tree staging waits for its reply, beside an
//   idle one: snapshots of the codebase wait while a pack is staged.
// Its last line names the commits ("head H mark M") for the comparison with git.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "bench/run_on.h"
#include "src/engine/snapshotter.h"
#include "src/manager/codebase_snapshot_manager.h"
#include "src/manager/snapshot_metadata.h"
#include "src/manager/snapshotter_engine.h"

namespace vorlan::bench {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using manager::CodebaseSnapshotManager;
using manager::PackfileResult;

constexpr const char* kUuid = "0b5e8e55-5b0c-4c1e-9d0a-000000000b0b";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The object count of a version 2 index: the last fan-out entry.
uint32_t pack_objects(const std::string& pack_path) {
  std::ifstream in(pack_path.substr(0, pack_path.size() - 5) + ".idx", std::ios::binary);
  unsigned char b[4] = {};
  in.seekg(8 + 255 * 4);
  in.read(reinterpret_cast<char*>(b), 4);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Runs generate_packfile `runs` times, removing the staged pack after each; prints the figures.
bool time_staging(asio::io_context& io, CodebaseSnapshotManager& m, const char* what, int runs,
                  std::optional<PackfileResult>* last) {
  std::vector<double> times;
  uint64_t bytes = 0;
  uint32_t objects = 0;
  for (int i = 0; i < runs; ++i) {
    const auto t = Clock::now();
    auto staged = run_on(io, m.generate_packfile(kUuid));
    times.push_back(seconds_since(t));
    if (!staged || !*staged) {
      std::fprintf(stderr, "%s: %s\n", what,
                   staged ? "nothing staged" : staged.error().message().c_str());
      return false;
    }
    bytes = (*staged)->size;
    objects = pack_objects((*staged)->path);
    *last = *staged;
    if (auto cleaned = run_on(io, m.cleanup_packfile(kUuid, (*staged)->path)); !cleaned) {
      std::fprintf(stderr, "cleanup: %s\n", cleaned.error().message().c_str());
      return false;
    }
  }
  std::printf("%s: objects %u, bytes %llu, median %.4f s of %d runs (first %.4f s)\n", what,
              objects, static_cast<unsigned long long>(bytes), median(times), runs, times.front());
  return true;
}

}  // namespace

int run_upload_pack(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: vorlan-bench upload-pack TREE STORE [--runs N]\n", stderr);
    return 2;
  }
  const std::string tree = argv[0];
  const std::string store = argv[1];
  int runs = 5;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  std::filesystem::create_directories(store);
  manager::ManagerOptions options{.home = store + "/home"};
  options.threads.start_file_watcher = false;
  options.threads.statfs = [](const std::string&) -> std::optional<manager::StatfsFigures> {
    return manager::StatfsFigures{
        .blocks = 1000 * manager::kGiB, .bavail = 500 * manager::kGiB, .bsize = 1, .frsize = 1};
  };
  auto m = CodebaseSnapshotManager::create(
      store, nullptr, std::make_shared<manager::SnapshotterOpener>(nullptr), std::move(options));
  asio::io_context io;

  auto t = Clock::now();
  auto added = run_on(
      io, m->add_codebase(manager::CodebaseSpec{kUuid, tree, 1, manager::CodebaseKind::kKind1}));
  if (!added) {
    std::fprintf(stderr, "add: %s\n", added.error().message().c_str());
    return 1;
  }
  std::printf("start-up snapshot through the manager: %.3f s\n", seconds_since(t));
  const manager::EngineHandle engine = m->codebases()->at(kUuid);
  const auto& handle = static_cast<const manager::SnapshotterEngine&>(*engine).handle();
  auto head = handle
                  .run<std::string>([](engine::Snapshotter& s) {
                    auto h = s.shadow.get_ref_target(manager::kHeadRef);
                    return h && *h ? (*h)->hex() : std::string();
                  })
                  .wait();
  const std::string mark = head && *head ? **head : "";
  auto marked = run_on(io, m->mark_registered(kUuid, mark));
  if (!marked || *marked != manager::AdvanceResult::kAdvanced) {
    std::fputs("mark: not advanced\n", stderr);
    return 1;
  }

  const std::vector<std::string> targets = tracked_files(handle, 100);
  for (const std::string& path : targets) {
    std::ofstream(tree + "/" + path, std::ios::app) << "/* upload-pack bench */\n";
  }
  (void)handle.send_changed_paths(targets);
  // The manager's snapshot message: it names the pass's ignore-configuration blob.
  engine::SnapshotOptions manual = engine::SnapshotOptions::defaults();
  manual.message = manager::to_commit_message_spec(
      manager::SnapshotMetadataV1{manager::SnapshotReason::manual()});
  auto committed = handle.commit(manual).wait();
  if (!committed || !*committed) {
    std::fputs("commit failed\n", stderr);
    return 1;
  }
  std::printf("%zu files rewritten and committed\n", targets.size());

  std::optional<PackfileResult> last;
  if (!time_staging(io, *m, "increment", runs, &last)) return 1;
  const std::string head_id = last->head.hex();

  std::filesystem::remove(store + "/codebases/" + kUuid + "/" +
                          std::string(manager::kRegisteredRef));
  if (!time_staging(io, *m, "whole tree (first upload)", runs, &last)) return 1;

  // A snapshot sent right behind a whole-tree staging waits for it; beside an idle one.
  t = Clock::now();
  if (auto idle = handle.commit(engine::SnapshotOptions::defaults()).wait(); !idle || !*idle) {
    return 1;
  }
  const double idle_s = seconds_since(t);
  t = Clock::now();
  auto staging = handle.run<bool>([](engine::Snapshotter& s) {
    auto r = manager::generate_packfile(s.shadow);
    if (r && *r)
      (void)manager::remove_packfile(manager::staging_dir(s.shadow.shadow_dir()), (*r)->path);
    return r.has_value();
  });
  auto behind = handle.commit(engine::SnapshotOptions::defaults()).wait();
  const double behind_s = seconds_since(t);
  (void)staging.wait();
  if (!behind || !*behind) return 1;
  std::printf("snapshot sent behind a whole-tree staging: replied after %.4f s (idle: %.4f s)\n",
              behind_s, idle_s);
  std::printf("head %s mark %s\n", head_id.c_str(), mark.c_str());
  m->shutdown();
  return 0;
}

}  // namespace vorlan::bench
