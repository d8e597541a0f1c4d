#include "src/engine/async_snapshotter.h"

#include <exception>
#include <system_error>

#include <openssl/crypto.h>

#include "src/base/thread.h"
#include "src/engine/coordinator.h"
#include "src/engine/snapshotter.h"

namespace vorlan::engine {
namespace {

base::Error startup_panic() {
  return base::RuntimeError{.kind = base::RuntimeError::Kind::kWorkerPanic,
                            .text = std::string(kStartupPanicText)};
}

}  // namespace

Result<SnapshotResult> snapshot_fault(std::string message) {
  return std::unexpected(base::RuntimeError{.kind = base::RuntimeError::Kind::kWorkerPanic,
                                            .text = std::move(message)});
}

bool EngineLife::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return changed_.wait_until(lock, deadline, [&] { return ended(); });
}

void EngineLife::wait() const {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return ended(); });
}

void EngineLife::mark_ended() {
  {
    std::lock_guard lock(mu_);
    ended_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
}

// Everything the engine thread owns, handed over whole when it starts.
struct EngineStart {
  std::string root;
  SnapshotterConfig config;
  SnapshotOptions startup;
  EngineSetup setup;
  CommandSender commands;  // goes into the handle of the open reply
  InboxReceiver inbox;
  base::OneShotSender<Result<AsyncSnapshotter>> reply;
  std::shared_ptr<EngineLife> life;
};

struct EngineThread {
  // The thread body: open, start-up pass, reply, coordinator loop, destroy.
  static void body(EngineStart& start) {
    std::optional<base::trace::DefaultGuard> dispatch;
    if (start.setup.dispatch) dispatch.emplace(start.setup.dispatch);
    std::unique_ptr<Snapshotter> engine;
    Result<void> opened;
    try {
      auto made = Snapshotter::open(start.root, std::move(start.config), start.setup.env);
      if (made) {
        engine = std::move(*made);
        if (start.setup.prepare) start.setup.prepare(*engine);
        opened = engine->startup(start.startup);
      } else {
        opened = std::unexpected(std::move(made.error()));
      }
    } catch (...) {
      base::report_fault(base::current_thread_name(), std::current_exception());
      opened = std::unexpected(startup_panic());
    }
    if (!opened) {
      // Flushed before the opener hears of it: a new engine may take over at once.
      engine.reset();
      start.commands = CommandSender();
      (void)start.reply.send(std::unexpected(std::move(opened.error())));
      return;
    }
    // Refused (the opener gave up): the handle comes back and goes, and with it the last sender,
    // so the loop below ends at once.
    (void)start.reply.send(AsyncSnapshotter(std::move(start.commands), engine->root(), start.life));
    coordinator::run(*engine, std::move(start.inbox), std::move(start.setup.lanes));
    engine.reset();
  }

  static base::OneShotReceiver<Result<AsyncSnapshotter>> start(std::string root,
                                                               SnapshotterConfig config,
                                                               SnapshotOptions startup,
                                                               EngineSetup setup) {
    auto [reply, receiver] = base::make_oneshot<Result<AsyncSnapshotter>>();
    if (config.codebase_uuid.empty()) {
      (void)reply.send(std::unexpected(
          base::ConfigError{.kind = base::ConfigError::Kind::kMissingCodebaseUuid}));
      if (setup.life) setup.life->mark_ended();
      return std::move(receiver);
    }
    const uint64_t capacity = config.max_pending_changes;
    auto [commands, inbox] = make_inbox(capacity);
    std::shared_ptr<EngineLife> life = setup.life ? setup.life : std::make_shared<EngineLife>();
    auto owned = std::make_shared<EngineStart>(EngineStart{
        .root = std::move(root),
        .config = std::move(config),
        .startup = std::move(startup),
        .setup = std::move(setup),
        .commands = std::move(commands),
        .inbox = std::move(inbox),
        .reply = {},
        .life = life,
    });
    owned->reply = std::move(reply);
    try {
      base::NamedThread thread(std::string(kEngineThreadName), [owned, life] {
        // Also when a fault escapes the body (the thread reports it): everything the thread was
        // handed goes, and only then does the end show.
        struct EndGuard {
          EngineStart& start;
          EngineLife& life;
          ~EndGuard() {
            start = EngineStart{};
            // What OpenSSL keeps for this thread (the error queue of its digests) is freed now,
            // not when the thread exits: nobody waits for that exit, and whoever sees the end may
            // end the process at once.
            OPENSSL_thread_stop();
            life.mark_ended();
          }
        } end{*owned, *life};
        body(*owned);
      });
      thread.detach();
    } catch (const std::system_error&) {
      // The body was never run: it and what it holds (the sender among them) go with `owned`.
      base::OneShotSender<Result<AsyncSnapshotter>> failed = std::move(owned->reply);
      owned.reset();
      life->mark_ended();
      (void)failed.send(
          std::unexpected(base::RuntimeError{.kind = base::RuntimeError::Kind::kSpawnFailed}));
    }
    return std::move(receiver);
  }
};

base::OneShotReceiver<Result<AsyncSnapshotter>> AsyncSnapshotter::start(std::string root,
                                                                        SnapshotterConfig config,
                                                                        SnapshotOptions startup,
                                                                        EngineSetup setup) {
  return EngineThread::start(std::move(root), std::move(config), std::move(startup),
                             std::move(setup));
}

Result<AsyncSnapshotter> AsyncSnapshotter::open(std::string root, SnapshotterConfig config,
                                                SnapshotOptions startup, EngineSetup setup) {
  auto reply = start(std::move(root), std::move(config), std::move(startup), std::move(setup));
  auto answered = reply.wait();
  if (!answered) return std::unexpected(startup_panic());
  return std::move(*answered);
}

base::OneShotReceiver<Result<SnapshotResult>> AsyncSnapshotter::commit(
    SnapshotOptions options) const {
  return run_answering<Result<SnapshotResult>>(
      [options = std::move(options)](Snapshotter& s) { return s.snapshot(options); },
      &snapshot_fault, true);
}

bool AsyncSnapshotter::send_changed_paths(std::vector<std::string> paths) const {
  return commands_.send(SnapshotCommand{SnapshotCommand::ChangedPaths{.paths = std::move(paths)}})
      .has_value();
}

void AsyncSnapshotter::end_for_testing() const { commands_.end_for_testing(); }

}  // namespace vorlan::engine
