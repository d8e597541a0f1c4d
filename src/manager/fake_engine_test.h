// Engines for the manager's tests: each FakeEngine runs its jobs in order on a thread of its own,
// as a real engine thread does, records what it was asked, and can hold a job until the test lets
// it go, fail the next pass, or end as if its thread had stopped. FakeOpener opens them and fails
// for roots the test names.
//
// Threads: every method from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/base/thread.h"
#include "src/base/unbounded_queue.h"
#include "src/manager/codebase_engine.h"

namespace vorlan::manager::testing {

// One pass as the fake saw it.
struct FakePass {
  bool full_scan = false;
  std::string message;  // the options' message rendered for kFakeContext
};

inline const engine::CommitContext kFakeContext{"0123456789abcdef0123456789abcdef01234567",
                                                std::chrono::milliseconds(250)};

// A gate that holds jobs until opened; `entered` counts the jobs waiting at it.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mu_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void wait_entered(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return entered_ >= n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

class FakeEngine final : public CodebaseEngine {
 public:
  explicit FakeEngine(std::string root) : root_(std::move(root)) {
    auto [tx, rx] = base::make_unbounded_queue<std::move_only_function<void()>>();
    tx_ = std::move(tx);
    auto shared_rx = std::make_shared<decltype(rx)>(std::move(rx));
    thread_ = base::NamedThread("fake-engine", [this, shared_rx] {
      while (auto job = shared_rx->receive()) (*job)();
      ended_ = true;
    });
  }
  ~FakeEngine() override { end(); }

  const std::string& root() const override { return root_; }
  bool ended() const override { return ended_; }

  base::OneShotReceiver<Result<engine::SnapshotResult>> snapshot(engine::SnapshotOptions options,
                                                                 bool full_scan) override {
    auto [reply, receiver] = base::make_oneshot<Result<engine::SnapshotResult>>();
    std::lock_guard lock(mu_);
    if (!tx_) return std::move(receiver);  // the reply closes unsent
    // The reply goes with the job: if the job never runs, it completes closed.
    (void)tx_->send(
        [this, full_scan, options = std::move(options), reply = std::move(reply)]() mutable {
          std::shared_ptr<Gate> gate;
          std::optional<base::Error> fail;
          {
            std::lock_guard job_lock(mu_);
            passes_.push_back({full_scan, options.message.render(kFakeContext)});
            gate = std::exchange(gate_, nullptr);
            fail = std::exchange(fail_next_, std::nullopt);
          }
          if (gate) gate->pass();
          if (fail) {
            (void)reply.send(Err(std::move(*fail)));
          } else {
            engine::SnapshotResult result;
            result.tree_strategy =
                full_scan ? engine::TreeStrategy::kFull : engine::TreeStrategy::kIncremental;
            (void)reply.send(result);
          }
        });
    return std::move(receiver);
  }

  // A fake has no engine state: a job is counted and released unrun, so its reply closes.
  void run(Job job) override {
    (void)job;
    ++jobs_sent_;
  }
  int jobs_sent() const { return jobs_sent_; }

  bool send_changed_paths(std::vector<std::string> paths) override {
    if (ended_) return false;
    std::lock_guard lock(mu_);
    for (std::string& p : paths) changed_paths_.insert(std::move(p));
    changed_.notify_all();
    return true;
  }
  // Waits (bounded) until `path` has been sent as changed.
  bool wait_changed_path(const std::string& path) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return changed_paths_.contains(path); });
  }

  // Every path sent as changed so far.
  std::set<std::string> changed_paths() const {
    std::lock_guard lock(mu_);
    return changed_paths_;
  }

  // The next job waits at `gate` until it is opened.
  void hold_next_job(std::shared_ptr<Gate> gate) {
    std::lock_guard lock(mu_);
    gate_ = std::move(gate);
  }
  // The next pass fails with `error` (a failed write by default).
  void fail_next_pass(base::Error error = base::IoError::custom(base::IoErrorKind::kOther,
                                                                "disk on fire")) {
    std::lock_guard lock(mu_);
    fail_next_ = std::move(error);
  }
  std::vector<FakePass> passes() const {
    std::lock_guard lock(mu_);
    return passes_;
  }
  // Ends the engine as a disconnection would: queued jobs run, then the thread ends. Returns once
  // ended() is true.
  void end() {
    {
      std::lock_guard lock(mu_);
      tx_.reset();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  const std::string root_;
  mutable std::mutex mu_;
  std::optional<base::QueueSender<std::move_only_function<void()>>> tx_;  // guarded by mu_
  std::vector<FakePass> passes_;                                          // guarded by mu_
  std::shared_ptr<Gate> gate_;                                            // guarded by mu_
  std::set<std::string> changed_paths_;                                   // guarded by mu_
  std::condition_variable changed_;
  std::optional<base::Error> fail_next_;  // guarded by mu_
  std::atomic<bool> ended_ = false;
  std::atomic<int> jobs_sent_ = 0;
  base::NamedThread thread_;
};

// What one open was given.
struct FakeOpen {
  std::string root;
  SnapshotterConfig config;
  std::string startup_message;  // rendered for kFakeContext
};

class FakeOpener final : public EngineOpener {
 public:
  base::OneShotReceiver<Result<EngineHandle>> open(std::string root, SnapshotterConfig config,
                                                   engine::SnapshotOptions startup) override {
    auto [reply, receiver] = base::make_oneshot<Result<EngineHandle>>();
    std::lock_guard lock(mu_);
    opens_.push_back({root, config, startup.message.render(kFakeContext)});
    if (failing_roots_.contains(root)) {
      (void)reply.send(Err(base::Error(base::RepositoryError{
          base::RepositoryError::Kind::kOpen, base::make_cause("not a directory")})));
    } else {
      auto reported = reported_roots_.find(root);
      auto engine =
          std::make_shared<FakeEngine>(reported == reported_roots_.end() ? root : reported->second);
      engines_[config.codebase_uuid].push_back(engine);
      (void)reply.send(EngineHandle(engine));
    }
    return std::move(receiver);
  }

  void fail_root(const std::string& root) {
    std::lock_guard lock(mu_);
    failing_roots_.insert(root);
  }
  // The engine opened for `root` reports `reported` as its root, as a real engine reports the
  // working tree of a Git directory.
  void report_root(const std::string& root, std::string reported) {
    std::lock_guard lock(mu_);
    reported_roots_[root] = std::move(reported);
  }
  void heal_root(const std::string& root) {
    std::lock_guard lock(mu_);
    failing_roots_.erase(root);
  }
  std::vector<FakeOpen> opens() const {
    std::lock_guard lock(mu_);
    return opens_;
  }
  // The engines opened for a UUID, oldest first (weak: the manager decides how long they live).
  std::vector<std::weak_ptr<FakeEngine>> engines(const std::string& uuid) const {
    std::lock_guard lock(mu_);
    auto it = engines_.find(uuid);
    return it == engines_.end() ? std::vector<std::weak_ptr<FakeEngine>>() : it->second;
  }
  std::shared_ptr<FakeEngine> latest(const std::string& uuid) const {
    auto all = engines(uuid);
    return all.empty() ? nullptr : all.back().lock();
  }

 private:
  mutable std::mutex mu_;
  std::vector<FakeOpen> opens_;
  std::set<std::string> failing_roots_;
  std::map<std::string, std::string> reported_roots_;
  std::map<std::string, std::vector<std::weak_ptr<FakeEngine>>> engines_;
};

}  // namespace vorlan::manager::testing
