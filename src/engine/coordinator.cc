#include "src/engine/coordinator.h"

#include <chrono>
#include <exception>
#include <utility>

#include "src/base/rel_path.h"
#include "src/base/thread.h"
#include "src/engine/snapshotter.h"

namespace vorlan::engine::coordinator {
namespace {

void record_batch(Snapshotter& s, SnapshotCommand::ChangedPaths& batch) {
  if (batch.overflowed) s.changes.overflow();
  for (std::string& path : batch.paths) {
    auto valid = RelPathBuf::try_from_bstr(path);
    if (valid) s.changes.record_canonical(std::move(*valid));
  }
}

void run_job(Snapshotter& s, SnapshotCommand::Job& job) {
  try {
    job.run(s);
  } catch (...) {
    // The job's wrapper has answered with the faulted outcome; what the pass held may be half
    // done, so the next one starts over from the whole tree.
    base::report_fault(base::current_thread_name(), std::current_exception());
    s.needs_full_scan = true;
    s.last_pass_failed = true;
  }
}

}  // namespace

bool handle_command(Snapshotter& s, LoopState& state, SnapshotCommand command) {
  if (auto* job = std::get_if<SnapshotCommand::Job>(&command.value)) {
    run_job(s, *job);
    const bool snapshot = job->is_snapshot;
    // Released here, on the engine thread, before the next command.
    job->run = nullptr;
    if (snapshot) ++state.snapshot_epoch;
  } else {
    record_batch(s, std::get<SnapshotCommand::ChangedPaths>(command.value));
  }
  return true;
}

void run(Snapshotter& s, InboxReceiver inbox, LaneSetup setup) {
  LoopState state;
  std::shared_ptr<LaneClock> clock =
      setup.clock ? std::move(setup.clock) : std::make_shared<SteadyLaneClock>();
  Lanes lanes(s.config, inbox.result_sender(), *clock, setup.limits,
              setup.spawn ? std::move(setup.spawn) : WorkerSpawner(spawn_worker));
  for (;;) {
    const LaneDuration wait = lanes.deadline();
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = wait >= std::chrono::steady_clock::time_point::max() - now
                              ? std::chrono::steady_clock::time_point::max()
                              : now + wait;
    auto message = inbox.receive_until(deadline);
    if (!message) {
      if (message.error() == base::QueueRecvError::kDisconnected) break;
    } else if (auto* result = std::get_if<WorkerResult>(&*message)) {
      lanes.apply_worker_result(s, std::move(*result), state.snapshot_epoch);
    } else {
      handle_command(s, state, std::get<SnapshotCommand>(std::move(*message)));
      for (size_t i = 0; i < kFurtherCommands; ++i) {
        std::optional<SnapshotCommand> more = inbox.try_receive_command();
        if (!more) break;
        handle_command(s, state, std::move(*more));
      }
    }
    lanes.maintain(s, state.snapshot_epoch);
  }
  // Results sent from now on are refused; a repack waiting for its acknowledgement sees it
  // closed and keeps its packs.
  inbox = InboxReceiver();
  lanes.shutdown_workers();
}

}  // namespace vorlan::engine::coordinator
