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

void run(Snapshotter& s, InboxReceiver inbox) {
  LoopState state;
  for (;;) {
    auto message = inbox.receive_until(std::chrono::steady_clock::time_point::max());
    if (!message) {
      if (message.error() == base::QueueRecvError::kDisconnected) break;
      continue;
    }
    handle_command(s, state, std::get<SnapshotCommand>(std::move(*message)));
    for (size_t i = 0; i < kFurtherCommands; ++i) {
      std::optional<SnapshotCommand> more = inbox.try_receive_command();
      if (!more) break;
      handle_command(s, state, std::move(*more));
    }
  }
}

}  // namespace vorlan::engine::coordinator
