// FakeService stands in for the snapshot service behind the actor's seam. Tests script what each
// operation returns and may hold any operation on a gate until they release it, from any thread.
// Its uploader is the real UploaderHandle over a scripted cycle runner.
//
// Threads: the service runs on the runtime's thread; gates are released from any thread.
// Ownership: the test and the factory share one FakeControl.
#pragma once

#include <deque>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "src/base/async_oneshot.h"
#include "src/base/trace.h"
#include "src/server/snapshot_service_api.h"
#include "src/server/snapshot_service_error.h"
#include "src/upload/uploader_handle.h"

namespace vorlan::server {

// A gate a held operation waits on; opened once, from any thread.
class Gate {
 public:
  Gate() {
    auto [sender, receiver] = base::make_oneshot<std::monostate>();
    sender_ = std::move(sender);
    receiver_ = std::move(receiver);
  }
  void open() {
    std::lock_guard lock(mu_);
    (void)sender_.send(std::monostate{});
  }
  // Waits until some operation has reached the gate.
  void wait_reached() { reached_.wait(); }
  boost::asio::awaitable<void> pass() {
    if (!counted_) {
      counted_ = true;
      reached_.count_down();
    }
    (void)co_await base::wait_reply(receiver_);
  }

 private:
  std::latch reached_{1};
  bool counted_ = false;  // the runtime's thread only
  std::mutex mu_;
  base::OneShotSender<std::monostate> sender_;  // guarded by mu_
  base::OneShotReceiver<std::monostate> receiver_;
};

struct FakeControl {
  enum class Build { kOk, kRefused, kThrows };
  std::deque<Build> builds;  // one per construction; kOk once empty
  int built = 0;
  base::trace::Dispatch construction_dispatch;  // the trace dispatcher the construction ran under
  std::deque<Result<void, SnapshotServiceError>> reconciles;  // ok (desired taken) once empty
  std::map<std::string, std::shared_ptr<Gate>> holds;         // operation name -> gate
  // The uploader's cycles: outcome per cycle, in order (Incomplete(1) once empty); "throw" in
  // `cycle_faults` makes that cycle throw.
  std::deque<upload::CycleOutcome> cycles;
  std::deque<bool> cycle_faults;
  std::vector<std::vector<manager::CodebaseSpec>> cycle_codebases;  // what each cycle got
  bool closed = false;
  bool manager_stopped = false;

  std::shared_ptr<Gate> hold(const std::string& operation) {
    return holds[operation] = std::make_shared<Gate>();
  }
};

class FakeService final : public SnapshotServiceApi {
 public:
  FakeService(std::shared_ptr<FakeControl> control, SnapshotServiceConfig config,
              ServiceContext context)
      : control_(std::move(control)), config_(std::move(config)) {
    if (config_.backend_url) {
      uploader_.emplace(upload::UploaderHandle::spawn(
          context.executor, [control = control_](upload::UploadCommand& command) {
            return run_cycle(control, command.codebases);
          }));
    }
  }

  static SnapshotServiceFactory factory(std::shared_ptr<FakeControl> control) {
    return [control](SnapshotServiceConfig config, ServiceContext context)
               -> Result<std::unique_ptr<SnapshotServiceApi>, SnapshotServiceError> {
      // Runs on the blocking pool; the test does not touch `builds` meanwhile.
      control->construction_dispatch = base::trace::current_dispatch();
      FakeControl::Build build = FakeControl::Build::kOk;
      if (!control->builds.empty()) {
        build = control->builds.front();
        control->builds.pop_front();
      }
      if (build == FakeControl::Build::kThrows) throw std::runtime_error("construction fault");
      if (build == FakeControl::Build::kRefused) {
        return Err(SnapshotServiceError::of(SnapshotServiceErrorKind::kInvalidConfiguration));
      }
      ++control->built;
      return std::make_unique<FakeService>(control, std::move(config), context);
    };
  }

  boost::asio::awaitable<Result<ReconcileCodebasesOutcome, SnapshotServiceError>>
  reconcile_codebases(std::vector<DesiredCodebase> desired) override {
    co_await held("reconcile");
    if (!control_->reconciles.empty()) {
      auto next = std::move(control_->reconciles.front());
      control_->reconciles.pop_front();
      if (!next) co_return Err(std::move(next).error());
    }
    specs_.clear();
    for (const auto& d : desired) {
      specs_.push_back(manager::CodebaseSpec{
          "00000000-0000-4000-8000-00000000000" + std::to_string(specs_.size()), d.path,
          config_.environment, d.kind});
    }
    co_return ReconcileCodebasesOutcome{specs_, {}, true};
  }

  SnapshotServiceState state() const override { return {specs_, true}; }
  bool within_storage_budget() const override { return true; }

  boost::asio::awaitable<Result<void, SnapshotServiceError>> snapshot(
      manager::SnapshotReason) override {
    co_await held("snapshot");
    co_return Result<void, SnapshotServiceError>();
  }

  Result<void, SnapshotServiceError> trigger_upload(
      upload::UploadCredentials credentials) override {
    if (!uploader_) return Err(SnapshotServiceError::of(SnapshotServiceErrorKind::kUploadDisabled));
    auto queued = uploader_->trigger(std::move(credentials), specs_);
    if (!queued) return Err(SnapshotServiceError::trigger_upload(queued.error()));
    return {};
  }

  Result<upload::PendingUploadFlush, SnapshotServiceError> prepare_flush(
      upload::UploadCredentials credentials) override {
    if (!uploader_) return Err(SnapshotServiceError::of(SnapshotServiceErrorKind::kUploadDisabled));
    return uploader_->prepare_flush(std::move(credentials), specs_);
  }

  // Like the real one: the uploader first (a held cycle is cut short, as its cancellation does),
  // then the rest, whatever the uploader's end.
  boost::asio::awaitable<Result<void, SnapshotServiceError>> close() override {
    control_->closed = true;
    Result<void, SnapshotServiceError> result;
    if (uploader_) {
      if (auto gate = control_->holds["cycle"]) gate->open();
      auto closed = co_await uploader_->close();
      if (!closed) result = Err(SnapshotServiceError::uploader_task(closed.error()));
    }
    control_->manager_stopped = true;
    co_return result;
  }

 private:
  boost::asio::awaitable<void> held(const std::string& operation) {
    auto it = control_->holds.find(operation);
    if (it != control_->holds.end() && it->second) co_await it->second->pass();
  }

  static boost::asio::awaitable<upload::CycleOutcome> run_cycle(
      std::shared_ptr<FakeControl> control, std::vector<manager::CodebaseSpec> codebases) {
    control->cycle_codebases.push_back(codebases);
    if (auto gate = control->holds["cycle"]) co_await gate->pass();
    bool fault = false;
    if (!control->cycle_faults.empty()) {
      fault = control->cycle_faults.front();
      control->cycle_faults.pop_front();
    }
    if (fault) throw std::runtime_error("cycle fault");
    if (control->cycles.empty()) co_return Err(upload::TriggerUploadError::incomplete_count(1));
    auto outcome = control->cycles.front();
    control->cycles.pop_front();
    co_return outcome;
  }

  std::shared_ptr<FakeControl> control_;
  SnapshotServiceConfig config_;
  std::vector<manager::CodebaseSpec> specs_;
  std::optional<upload::UploaderHandle> uploader_;
};

}  // namespace vorlan::server
