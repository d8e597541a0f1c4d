// A fake codebase map for the drain and the manager's threads: codebases with a UUID and a root,
// recording the changed paths each engine receives and the full scans required. A codebase can be
// made to look ended (sends fail), faulty (sends throw) or slow (sends wait for a gate).
//
// Threads: every method from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/manager/drain.h"

namespace vorlan::manager {

struct FakeCodebase {
  std::string uuid;
  std::string root;
  bool ended = false;                  // the engine is gone: sends fail
  bool faulty = false;                 // a send raises an internal fault
  std::function<void()> on_send = {};  // runs inside each send, before it is recorded
};

struct Sent {
  std::string uuid;
  std::vector<std::string> paths;
  friend bool operator==(const Sent&, const Sent&) = default;
};

// The codebase map as the drain sees it, recording what reaches each engine and which full scans
// are required.
class FakeSink : public DrainSink {
 public:
  class Map : public DrainCodebases {
   public:
    Map(std::vector<FakeCodebase> codebases, const FakeSink* sink)
        : codebases_(std::move(codebases)), sink_(sink) {}
    size_t size() const override { return codebases_.size(); }
    const std::string& uuid(size_t i) const override { return codebases_[i].uuid; }
    const std::string& root(size_t i) const override { return codebases_[i].root; }
    bool send_changed_paths(size_t i, std::vector<std::string> paths) const override {
      if (codebases_[i].faulty) throw std::runtime_error("injected fault");
      if (codebases_[i].ended) return false;
      if (codebases_[i].on_send) codebases_[i].on_send();
      std::lock_guard lock(sink_->mu_);
      sink_->sent_.push_back(Sent{codebases_[i].uuid, std::move(paths)});
      sink_->changed_.notify_all();
      return true;
    }

   private:
    std::vector<FakeCodebase> codebases_;
    const FakeSink* sink_;
  };

  FakeSink(std::initializer_list<FakeCodebase> codebases) { set(codebases); }
  void set(std::vector<FakeCodebase> codebases) {
    std::atomic_store(&map_, std::shared_ptr<const DrainCodebases>(
                                 std::make_shared<Map>(std::move(codebases), this)));
  }
  std::shared_ptr<const DrainCodebases> codebases() const override {
    return std::atomic_load(&map_);
  }
  void require_full_scan(const std::string& uuid) const override {
    std::lock_guard lock(mu_);
    ++required_[uuid];
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::map<std::string, int> required() const {
    std::lock_guard lock(mu_);
    return required_;
  }
  // Waits until `uuid` has received `path`.
  bool wait_for_path(const std::string& uuid, const std::string& path) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const Sent& s : sent_) {
        if (s.uuid != uuid) continue;
        for (const std::string& p : s.paths) {
          if (p == path) return true;
        }
      }
      return false;
    });
  }

 private:
  std::shared_ptr<const DrainCodebases> map_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  mutable std::vector<Sent> sent_;               // guarded by mu_
  mutable std::map<std::string, int> required_;  // guarded by mu_
};

}  // namespace vorlan::manager
