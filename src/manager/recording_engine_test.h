// The program's engines, watched by the manager's tests: RecordingOpener opens engines through the
// program's own opener (SnapshotterOpener) and hands the manager each one wrapped in a
// RecordingEngine, which passes everything on and notes what the manager sent: which paths reached
// the engine as changed, and whether each snapshot job was a full scan. The opener can wait until
// every engine it opened has ended, so a test's scratch directories outlive them.
//
// Threads: every method from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "src/manager/snapshotter_engine.h"

namespace vorlan::manager::testing {

inline constexpr auto kEngineBound = std::chrono::seconds(120);

class RecordingEngine final : public CodebaseEngine {
 public:
  explicit RecordingEngine(EngineHandle inner) : inner_(std::move(inner)) {}

  const std::string& root() const override { return inner_->root(); }
  bool ended() const override { return inner_->ended(); }
  base::OneShotReceiver<Result<engine::SnapshotResult>> snapshot(engine::SnapshotOptions options,
                                                                 bool full_scan) override {
    {
      std::lock_guard lock(mu_);
      full_scans_.push_back(full_scan);
    }
    return inner_->snapshot(std::move(options), full_scan);
  }
  void run(Job job) override { inner_->run(std::move(job)); }
  // Noted once sent: the engine takes its commands in order, so a snapshot job sent after this
  // returns sees these paths pending.
  bool send_changed_paths(std::vector<std::string> paths) override {
    const std::vector<std::string> copy = paths;
    const bool sent = inner_->send_changed_paths(std::move(paths));
    if (sent) {
      std::lock_guard lock(mu_);
      sent_.insert(copy.begin(), copy.end());
      changed_.notify_all();
    }
    return sent;
  }

  // Waits (bounded) until `path` has been sent to the engine, then forgets it so that it can be
  // waited for again.
  bool wait_sent(const std::string& path) {
    std::unique_lock lock(mu_);
    const bool seen = changed_.wait_for(lock, kEngineBound, [&] { return sent_.contains(path); });
    sent_.erase(path);
    return seen;
  }
  bool was_sent(const std::string& path) const {
    std::lock_guard lock(mu_);
    return sent_.contains(path);
  }
  // Per snapshot job so far: whether it was sent as a full scan.
  std::vector<bool> full_scans() const {
    std::lock_guard lock(mu_);
    return full_scans_;
  }
  // Ends the engine's thread while handles remain, as the handle's test seam does; returns once
  // it has ended.
  bool end() {
    const auto& handle = dynamic_cast<const SnapshotterEngine&>(*inner_).handle();
    handle.end_for_testing();
    return handle.life()->wait_until(std::chrono::steady_clock::now() + kEngineBound);
  }

 private:
  const EngineHandle inner_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::set<std::string> sent_;    // guarded by mu_
  std::vector<bool> full_scans_;  // guarded by mu_
};

class RecordingOpener final : public EngineOpener {
 public:
  explicit RecordingOpener(ignore::UserEnv env) : inner_(nullptr, std::move(env)) {}

  base::OneShotReceiver<Result<EngineHandle>> open(std::string root, SnapshotterConfig config,
                                                   engine::SnapshotOptions startup) override {
    auto [reply, receiver] = base::make_oneshot<Result<EngineHandle>>();
    auto opened = std::make_shared<base::OneShotReceiver<Result<EngineHandle>>>(
        inner_.open(std::move(root), std::move(config), std::move(startup)));
    opened->on_complete([this, opened, reply = std::move(reply)]() mutable {
      auto answered = opened->try_receive();
      if (!answered) return;  // closed: so is ours
      if (!*answered) {
        (void)reply.send(std::unexpected(std::move(answered->error())));
        return;
      }
      const EngineHandle& engine = **answered;
      {
        std::lock_guard lock(mu_);
        lives_.push_back(dynamic_cast<const SnapshotterEngine&>(*engine).handle().life());
      }
      (void)reply.send(EngineHandle(std::make_shared<RecordingEngine>(engine)));
    });
    return std::move(receiver);
  }

  // Waits until every engine opened so far has ended; their handles must be gone.
  bool wait_all_ended() {
    std::vector<std::shared_ptr<const engine::EngineLife>> lives;
    {
      std::lock_guard lock(mu_);
      lives = lives_;
    }
    for (const auto& life : lives) {
      if (!life->wait_until(std::chrono::steady_clock::now() + kEngineBound)) return false;
    }
    return true;
  }

 private:
  SnapshotterOpener inner_;
  std::mutex mu_;
  std::vector<std::shared_ptr<const engine::EngineLife>> lives_;  // guarded by mu_
};

}  // namespace vorlan::manager::testing
