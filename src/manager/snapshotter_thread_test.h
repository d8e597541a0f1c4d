// A real engine for the manager's tests: the engine's own Snapshotter, opened and started on a
// thread of its own, running snapshot jobs and recording changed paths in order, the way an engine
// thread does, without the background lanes. The manager's tests use it to check with git what a
// snapshot really holds.
//
// SnapshotterThreadOpener opens such engines and can wait until every engine it opened has ended
// (its Snapshotter destroyed), so a test's scratch directories outlive them. Each engine tells a
// test when a path it was sent has been recorded, and can be ended through end() as if its thread
// had stopped.
//
// Threads: every method from any thread. The Snapshotter lives on the engine's thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/base/rel_path.h"
#include "src/base/thread.h"
#include "src/base/unbounded_queue.h"
#include "src/engine/snapshotter.h"
#include "src/manager/codebase_engine.h"

namespace vorlan::manager::testing {

inline constexpr auto kEngineBound = std::chrono::seconds(120);

// What an engine's thread and its handle share; outlives both.
struct EngineThreadState {
  std::mutex mu;
  std::condition_variable changed;
  std::set<std::string> recorded;  // changed paths recorded and not yet waited for
  std::vector<bool> full_scans;    // per snapshot job: sent as a full scan
  bool ended = false;              // the thread is done and the Snapshotter destroyed

  bool wait_ended() {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kEngineBound, [&] { return ended; });
  }
};

class SnapshotterThread final : public CodebaseEngine {
 public:
  using Job = std::move_only_function<void(engine::Snapshotter&)>;

  // Opens the engine on its own thread and answers `opened` once the start-up pass is done.
  static std::shared_ptr<EngineThreadState> start(
      std::string root, SnapshotterConfig config, engine::SnapshotOptions startup,
      ignore::UserEnv env, base::OneShotSender<Result<EngineHandle>> opened) {
    auto state = std::make_shared<EngineThreadState>();
    auto [tx, rx] = base::make_unbounded_queue<Job>();
    auto engine = std::shared_ptr<SnapshotterThread>(new SnapshotterThread(state, std::move(tx)));
    auto body = [state, engine = std::move(engine), rx = std::move(rx), root = std::move(root),
                 config = std::move(config), startup = std::move(startup), env = std::move(env),
                 opened = std::move(opened)]() mutable {
      std::unique_ptr<engine::Snapshotter> s;
      auto open = engine::Snapshotter::open(root, std::move(config), std::move(env));
      Result<void> started = open ? (*open)->startup(startup) : Err(open.error());
      if (open) s = std::move(*open);
      if (started) {
        engine->root_ = s->root();
        // Only the handle holds the engine from now on: dropping it closes the queue.
        (void)opened.send(EngineHandle(std::move(engine)));
        while (auto job = rx.receive()) (*job)(*s);
      } else {
        engine.reset();
        (void)opened.send(Err(std::move(started).error()));
      }
      s.reset();  // the flush is done before the engine counts as ended
      std::lock_guard lock(state->mu);
      state->ended = true;
      state->changed.notify_all();
    };
    // A thread body must be copyable; this one holds move-only ends.
    auto shared_body = std::make_shared<decltype(body)>(std::move(body));
    base::NamedThread thread("test-engine", [shared_body] { (*shared_body)(); });
    thread.detach();
    return state;
  }

  const std::string& root() const override { return root_; }
  bool ended() const override {
    std::lock_guard lock(state_->mu);
    return state_->ended;
  }

  base::OneShotReceiver<Result<engine::SnapshotResult>> snapshot(engine::SnapshotOptions options,
                                                                 bool full_scan) override {
    auto [reply, receiver] = base::make_oneshot<Result<engine::SnapshotResult>>();
    std::lock_guard lock(tx_mu_);
    if (!tx_) return std::move(receiver);  // closed unanswered
    (void)tx_->send([state = state_, full_scan, options = std::move(options),
                     reply = std::move(reply)](engine::Snapshotter& s) mutable {
      {
        std::lock_guard state_lock(state->mu);
        state->full_scans.push_back(full_scan);
      }
      if (full_scan) s.needs_full_scan = true;
      (void)reply.send(s.snapshot(options));
    });
    return std::move(receiver);
  }

  // Runs the job in order with the rest; a job that cannot be sent is released unrun.
  void run(Job job) override {
    std::lock_guard lock(tx_mu_);
    if (tx_) (void)tx_->send(std::move(job));
  }

  bool send_changed_paths(std::vector<std::string> paths) override {
    std::lock_guard lock(tx_mu_);
    if (!tx_) return false;
    return tx_
        ->send([state = state_, paths = std::move(paths)](engine::Snapshotter& s) {
          std::lock_guard state_lock(state->mu);
          for (const std::string& p : paths) {
            auto path = RelPathBuf::try_from_bstr(p);
            if (!path) break;  // the rest of the batch goes with it
            s.changes.record_canonical(std::move(*path));
            state->recorded.insert(p);
          }
          state->changed.notify_all();
        })
        .has_value();
  }

  // Waits (bounded) until `path` has been recorded as changed, then forgets it so that it can be
  // waited for again.
  bool wait_recorded(const std::string& path) {
    std::unique_lock lock(state_->mu);
    const bool seen = state_->changed.wait_for(lock, kEngineBound,
                                               [&] { return state_->recorded.contains(path); });
    state_->recorded.erase(path);
    return seen;
  }
  bool was_recorded(const std::string& path) const {
    std::lock_guard lock(state_->mu);
    return state_->recorded.contains(path);
  }
  std::vector<bool> full_scans() const {
    std::lock_guard lock(state_->mu);
    return state_->full_scans;
  }
  // Ends the engine as a closed channel would: the jobs already sent run, the Snapshotter is
  // destroyed. Returns once ended() is true.
  bool end() {
    {
      std::lock_guard lock(tx_mu_);
      tx_.reset();
    }
    return state_->wait_ended();
  }

 private:
  SnapshotterThread(std::shared_ptr<EngineThreadState> state, base::QueueSender<Job> tx)
      : state_(std::move(state)), tx_(std::move(tx)) {}

  const std::shared_ptr<EngineThreadState> state_;
  std::string root_;  // set on the engine thread before the handle is handed out
  std::mutex tx_mu_;
  std::optional<base::QueueSender<Job>> tx_;  // guarded by tx_mu_
};

class SnapshotterThreadOpener final : public EngineOpener {
 public:
  explicit SnapshotterThreadOpener(ignore::UserEnv env) : env_(std::move(env)) {}

  base::OneShotReceiver<Result<EngineHandle>> open(std::string root, SnapshotterConfig config,
                                                   engine::SnapshotOptions startup) override {
    auto [reply, receiver] = base::make_oneshot<Result<EngineHandle>>();
    auto state = SnapshotterThread::start(std::move(root), std::move(config), std::move(startup),
                                          env_, std::move(reply));
    std::lock_guard lock(mu_);
    states_.push_back(std::move(state));
    return std::move(receiver);
  }

  // Waits until every engine opened so far has ended; their handles must be gone.
  bool wait_all_ended() {
    std::vector<std::shared_ptr<EngineThreadState>> states;
    {
      std::lock_guard lock(mu_);
      states = states_;
    }
    for (const auto& s : states) {
      if (!s->wait_ended()) return false;
    }
    return true;
  }

 private:
  const ignore::UserEnv env_;
  std::mutex mu_;
  std::vector<std::shared_ptr<EngineThreadState>> states_;  // guarded by mu_
};

}  // namespace vorlan::manager::testing
