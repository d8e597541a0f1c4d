// The coordinator is the loop an engine thread runs once its Snapshotter is open and the start-up
// pass has answered: it takes the messages of the engine's inbox in order and runs each command
// to its end before the next, until every sender of the inbox is gone.
//
// A job that ends in a fault fails alone: the fault is reported on standard error, the job's
// wrapper has already answered its caller with the faulted outcome, the next pass is made a full
// one, and the loop goes on. A batch of changed paths is recorded path by path; a path that is
// not a valid relative path (the empty path of an event on the root among them) is skipped
// alone.
//
// Between commands it runs the engine's background lanes (Lanes): it waits for a message no
// longer than until the next lane is due, applies one worker result per iteration, then checks
// the watchdogs and launches what is due. When the loop ends it refuses further worker results
// and gives each worker still out a short grace period before letting it run on alone.
//
// Threads: the engine thread only; the Snapshotter and its change buffer are touched nowhere
// else, so nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "src/engine/inbox.h"
#include "src/engine/lane_clock.h"
#include "src/engine/lanes.h"
#include "src/engine/snapshot_command.h"

namespace vorlan::engine {

class Snapshotter;

namespace coordinator {

// The most commands run in one iteration of the loop: the one waited for and this many more
// taken without waiting.
inline constexpr size_t kFurtherCommands = 64;

// What the loop keeps besides the Snapshotter.
struct LoopState {
  // Incremented after each job with `is_snapshot`: a background result taken before it is stale.
  uint64_t snapshot_epoch = 0;
};

// How the loop's lanes are timed and started: the engine uses the steady clock, the default
// limits and real worker threads; tests put their own in place.
struct LaneSetup {
  std::shared_ptr<LaneClock> clock;  // null: the steady clock
  LaneLimits limits;
  WorkerSpawner spawn;  // null: spawn_worker
};

// Runs the loop over `inbox` until it is disconnected; the inbox is released on return, then the
// lane workers are shut down. Never fails.
void run(Snapshotter& s, InboxReceiver inbox, LaneSetup lanes = {});

// Runs one command: a job is called with `s` and then released; a batch goes into the change
// buffer. Counts the epoch after a snapshot job. Returns true: the loop goes on.
bool handle_command(Snapshotter& s, LoopState& state, SnapshotCommand command);

}  // namespace coordinator
}  // namespace vorlan::engine
