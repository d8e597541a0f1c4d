// SnapshotCommand is what the handles of one engine send its engine thread: a job that gets the
// Snapshotter for its sole use, or a batch of changed paths for the next pass.
//
// Batches may be merged while they wait in the engine's inbox (merge_batches): a storm of file
// events during a long job then costs one queued batch, not one per event. A merged batch whose
// distinct paths pass the change buffer's capacity becomes an overflow marker: the paths are no
// longer worth keeping (the buffer would overflow on them anyway), only those that set the
// buffer's flags, so the next pass is a full one under the right ignore rules.
//
// Value types, moved between threads; a command is run or destroyed by the engine thread (or by
// the thread that drops the inbox). Destroying a job unrun completes its reply as closed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

// Complete: std::move_only_function of g++ 12 needs the parameter type complete.
#include "src/engine/snapshotter.h"

namespace vorlan::engine {

// A job: called at most once, on the engine thread, with the engine's Snapshotter. It delivers
// its own result (on a reply it owns).
using SnapshotJob = std::move_only_function<void(Snapshotter&)>;

struct SnapshotCommand {
  struct Job {
    // A snapshot pass: after it, a background scan that was out is stale.
    bool is_snapshot = false;
    SnapshotJob run;
  };

  struct ChangedPaths {
    // Paths relative to the root, "/"-separated, in the order they were sent.
    std::vector<std::string> paths;
    // The batch stood for more distinct paths than the buffer holds: only paths that set the
    // buffer's flags are kept, and the buffer is to overflow.
    bool overflowed = false;
    // The distinct paths, built on the first merge (a lone batch needs none).
    std::unique_ptr<std::unordered_set<std::string>> seen;
  };

  std::variant<Job, ChangedPaths> value;
};

// Whether `path` sets one of the change buffer's flags when recorded: a file named
// ".quokkaignore" or ".gitignore" in any directory, or the root's ".gitmodules".
bool sets_buffer_flag(std::string_view path);

// Merges `more` into `into`, both batches, keeping the first occurrence of each path. Past
// `capacity` distinct paths (0: no limit) `into` becomes an overflow marker.
void merge_batches(SnapshotCommand::ChangedPaths& into, SnapshotCommand::ChangedPaths&& more,
                   uint64_t capacity);

}  // namespace vorlan::engine
