// Test helpers of the lane tests: the engine's inbox stand-in (a queue of worker results) and
// packs made with real git.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/unbounded_queue.h"
#include "src/engine/lane.h"
#include "tests/support/git_packs.h"
#include "tests/support/testing.h"

namespace vorlan::engine::testing_support {

// A queue standing in for the engine's inbox, and a worker-result sender into it.
struct Inbox {
  base::QueueSender<WorkerResult> tx;
  base::QueueReceiver<WorkerResult> rx;

  Inbox() {
    auto [s, r] = base::make_unbounded_queue<WorkerResult>();
    tx = std::move(s);
    rx = std::move(r);
  }
  WorkerResultSender sender() const {
    return [tx = tx](WorkerResult r) mutable { return tx.send(std::move(r)).has_value(); };
  }
  // The next result; a hang is the bug (ctest's timeout bounds it).
  WorkerResult next() {
    auto r = rx.receive();
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : WorkerResult{};
  }
};

// `count` packs without deltas in `pack_dir`, `per_pack` distinct blobs each, written with git
// from a scratch repository under `scratch`; returns every blob id.
inline std::vector<std::string> make_packs(const std::string& scratch, const std::string& pack_dir,
                                           size_t count, size_t per_pack = 3) {
  testing::make_dirs(scratch);
  testing::git(scratch, {"init", "-q", "--bare"});
  testing::make_dirs(pack_dir);
  std::vector<std::string> all;
  for (size_t p = 0; p < count; ++p) {
    std::vector<std::string> contents;
    for (size_t i = 0; i < per_pack; ++i) {
      contents.push_back("blob " + std::to_string(p) + "/" + std::to_string(i) + " of " + pack_dir +
                         "\n");
    }
    auto ids = testing::git_write_blobs(scratch, contents);
    testing::git_pack_objects(scratch, pack_dir, ids, {"--window=0"});
    all.insert(all.end(), ids.begin(), ids.end());
  }
  return all;
}

// The files of `dir` whose names end in `suffix`.
inline std::vector<std::string> files_ending(const std::string& dir, std::string_view suffix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(suffix)) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vorlan::engine::testing_support
