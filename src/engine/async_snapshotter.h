// AsyncSnapshotter is the handle through which the rest of the program reaches one codebase's
// engine thread. open() starts the thread ("jor-snapshot-worker"), which opens the Snapshotter,
// runs the start-up pass and then the coordinator loop; run() sends a job that gets the
// Snapshotter for its sole use and answers with the job's result; commit() is the snapshot job;
// send_changed_paths() queues a batch of changed paths for the next pass. Sends never wait;
// replies are one-shot (wait on them, or hook a completion callback for asynchronous callers).
//
// A reply that completes without a value ("closed") means the command was never run: the
// engine thread had ended, or ended before taking it. A job that ends in a fault answers with a
// JobFault (commit: a WorkerPanic error) and the engine goes on.
//
// The handle is copyable: copies share the engine. The engine thread lives until the last copy
// is gone, runs what is still queued, then destroys its Snapshotter (which flushes what it holds
// in memory into a pack), releases what libraries keep for the thread, and only then shows
// ended(). The thread is detached; the process never waits for it: once ended() shows, the thread
// holds nothing and only returns.
//
// Threads: every method from any thread (a copy is used by one thread at a time).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/base/error.h"
#include "src/base/oneshot.h"
#include "src/base/result.h"
#include "src/base/snapshotter_config.h"
#include "src/base/trace.h"
#include "src/engine/coordinator.h"
#include "src/engine/inbox.h"
#include "src/engine/snapshot_types.h"
#include "src/ignore/user_env.h"

namespace vorlan::engine {

class Snapshotter;
struct EngineThread;

// The full name of every engine thread (the OS keeps "jor-snapshot-wo").
inline constexpr std::string_view kEngineThreadName = "jor-snapshot-worker";
// Why open() failed when the engine thread ended without answering.
inline constexpr std::string_view kStartupPanicText = "Worker thread panicked during startup";

// A job that ended in a fault instead of returning: the fault's message.
struct JobFault {
  std::string message;
};
// What run() answers: the job's own result, or its fault.
template <typename R>
using JobOutcome = std::expected<R, JobFault>;

// What a snapshot job answers when it ends in a fault: WorkerPanic with the fault's message.
Result<SnapshotResult> snapshot_fault(std::string message);

// Whether an engine thread has ended: set once its Snapshotter is destroyed. Shared by the
// handles and the thread, and kept by whoever wants to see the end after the handles are gone.
class EngineLife {
 public:
  bool ended() const { return ended_.load(std::memory_order_acquire); }
  // Waits for the end; false when `deadline` came first.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  void wait() const;

  // Called by the engine thread, last.
  void mark_ended();

 private:
  std::atomic<bool> ended_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
};

// What open() takes besides the engine's own configuration.
struct EngineSetup {
  // Made the engine thread's default trace dispatcher for its whole life (null: none).
  base::trace::Dispatch dispatch;
  // Where the ignore rules find the user's global excludes file.
  ignore::UserEnv env = ignore::UserEnv::current();
  // Called on the engine thread between the open and the start-up pass: tests and benchmarks
  // put their own writer in place here.
  std::function<void(Snapshotter&)> prepare;
  // The engine's life, when the caller wants to see the end also of an engine that never
  // answered with a handle.
  std::shared_ptr<EngineLife> life;
  // The clock, limits and thread starter of the background lanes; tests put their own here.
  coordinator::LaneSetup lanes;
};

class AsyncSnapshotter {
 public:
  // Starts the engine of the tree at `root`: opens it with `config` and runs the start-up pass
  // with `startup`. The reply carries the handle once that pass is done, or the error that
  // stopped it; a reply closed without a value means the thread ended without answering. An
  // empty codebase UUID (ConfigError) and a thread that cannot be started (SpawnFailed) answer
  // at once, without a thread. An abandoned reply still lets the start-up pass run; the engine
  // then ends.
  static base::OneShotReceiver<Result<AsyncSnapshotter>> start(std::string root,
                                                               SnapshotterConfig config,
                                                               SnapshotOptions startup,
                                                               EngineSetup setup = {});

  // start(), waited for; a thread that ended without answering is a WorkerPanic with
  // kStartupPanicText.
  static Result<AsyncSnapshotter> open(std::string root, SnapshotterConfig config,
                                       SnapshotOptions startup, EngineSetup setup = {});

  // Sends `job`; it runs on the engine thread with the Snapshotter, after every command sent
  // before it. The reply: the job's result, its JobFault, or closed (the engine has ended or
  // ended before the job ran; then at once). `is_snapshot`: the job is a snapshot pass.
  template <typename R>
  base::OneShotReceiver<JobOutcome<R>> run(std::move_only_function<R(Snapshotter&)> job,
                                           bool is_snapshot = false) const {
    return run_answering<JobOutcome<R>>(
        [job = std::move(job)](Snapshotter& s) mutable -> JobOutcome<R> { return job(s); },
        [](std::string message) -> JobOutcome<R> {
          return std::unexpected(JobFault{std::move(message)});
        },
        is_snapshot);
  }

  // Like run(), for a job whose result can carry its own fault: the reply is the job's value, or
  // on_fault(message) when the job throws (the fault then goes on to the coordinator, which
  // reports it), or closed.
  template <typename T>
  base::OneShotReceiver<T> run_answering(std::move_only_function<T(Snapshotter&)> job,
                                         T (*on_fault)(std::string), bool is_snapshot) const {
    auto [reply, receiver] = base::make_oneshot<T>();
    SnapshotCommand command{SnapshotCommand::Job{
        .is_snapshot = is_snapshot,
        .run = [job = std::move(job), reply = std::move(reply), on_fault](Snapshotter& s) mutable {
          std::optional<T> value;
          try {
            value.emplace(job(s));
          } catch (...) {
            (void)reply.send(
                on_fault(base::fault_message(std::current_exception(), "unknown exception")));
            throw;
          }
          // A caller that no longer waits drops the value here.
          (void)reply.send(std::move(*value));
        }}};
    // Refused: the command comes back and is destroyed, which closes the reply at once.
    (void)commands_.send(std::move(command));
    return std::move(receiver);
  }

  // A snapshot pass with `options`; a fault of the pass answers WorkerPanic with its message.
  base::OneShotReceiver<Result<SnapshotResult>> commit(SnapshotOptions options) const;

  // Queues changed paths (relative to the root) for the next pass; false when the engine has
  // ended and the batch is lost.
  bool send_changed_paths(std::vector<std::string> paths) const;

  // The root the engine reported at open: the working tree it works on.
  const std::string& root() const { return root_; }
  // True once the engine thread has destroyed its Snapshotter (what it held is flushed).
  bool ended() const { return life_->ended(); }
  std::shared_ptr<const EngineLife> life() const { return life_; }

  // Ends the engine's loop as the departure of the last handle would, while handles remain:
  // queued commands still run, later ones answer closed.
  void end_for_testing() const;

 private:
  AsyncSnapshotter(CommandSender commands, std::string root, std::shared_ptr<EngineLife> life)
      : commands_(std::move(commands)), root_(std::move(root)), life_(std::move(life)) {}

  friend struct EngineThread;

  CommandSender commands_;
  std::string root_;
  std::shared_ptr<EngineLife> life_;
};

}  // namespace vorlan::engine
