#include "src/manager/codebase_snapshot_manager.h"

#include <unordered_set>

#include "src/manager/async_reply.h"
#include "src/manager/snapshot_metadata.h"
#include "src/manager/snapshotter_engine.h"

namespace vorlan::manager {
namespace {

// The options of a manager pass: defaults requested now, the "head" reference, and a message
// that records `reason` with the pass's ignore blob id and latency.
engine::SnapshotOptions pass_options(SnapshotReason reason) {
  engine::SnapshotOptions options = engine::SnapshotOptions::defaults();
  options.ref_name = "head";
  options.message = to_commit_message_spec(SnapshotMetadataV1{std::move(reason)});
  return options;
}

// What an engine that ended before answering its open reports.
base::Error startup_panic() {
  return base::RuntimeError{.kind = base::RuntimeError::Kind::kWorkerPanic,
                            .text = "Worker thread panicked during startup"};
}

// The drain thread's view of the manager: the current codebase map, taken without waiting, and
// the requirement table. It holds its own references, so it outlives a destroyed manager.
class ManagerDrainSink final : public DrainSink {
 public:
  using Codebases = CodebaseSnapshotManager::Codebases;

  class Version final : public DrainCodebases {
   public:
    explicit Version(Codebases::Version map) : map_(std::move(map)) {
      entries_.reserve(map_->size());
      for (const auto& entry : *map_) entries_.push_back(&entry);
    }
    size_t size() const override { return entries_.size(); }
    const std::string& uuid(size_t i) const override { return entries_[i]->first; }
    const std::string& root(size_t i) const override { return entries_[i]->second->root(); }
    bool send_changed_paths(size_t i, std::vector<std::string> paths) const override {
      return entries_[i]->second->send_changed_paths(std::move(paths));
    }

   private:
    Codebases::Version map_;
    std::vector<const Codebases::Map::value_type*> entries_;
  };

  ManagerDrainSink(std::shared_ptr<Codebases> codebases,
                   std::shared_ptr<FullScanRequirements> requirements)
      : codebases_(std::move(codebases)), requirements_(std::move(requirements)) {}

  std::shared_ptr<const DrainCodebases> codebases() const override {
    return std::make_shared<Version>(codebases_->load());
  }
  void require_full_scan(const std::string& uuid) const override { requirements_->require(uuid); }

 private:
  std::shared_ptr<Codebases> codebases_;
  std::shared_ptr<FullScanRequirements> requirements_;
};

}  // namespace

std::shared_ptr<CodebaseSnapshotManager> CodebaseSnapshotManager::create(
    std::string storage_root, base::trace::Dispatch dispatch, std::shared_ptr<EngineOpener> opener,
    ManagerOptions options) {
  base::trace::DefaultGuard current(dispatch);
  remove_legacy_snapshots_dir(options.home, storage_root);
  return std::shared_ptr<CodebaseSnapshotManager>(new CodebaseSnapshotManager(
      std::move(storage_root), std::move(dispatch), std::move(opener), std::move(options.threads)));
}

std::shared_ptr<CodebaseSnapshotManager> CodebaseSnapshotManager::create(
    std::string storage_root, base::trace::Dispatch dispatch) {
  auto opener = std::make_shared<SnapshotterOpener>(dispatch);
  return create(std::move(storage_root), std::move(dispatch), std::move(opener));
}

CodebaseSnapshotManager::CodebaseSnapshotManager(std::string storage_root,
                                                 base::trace::Dispatch dispatch,
                                                 std::shared_ptr<EngineOpener> opener,
                                                 ManagerThreads::Options thread_options)
    : snapshotters_(std::make_shared<Codebases>()),
      storage_root_(std::move(storage_root)),
      dispatch_(std::move(dispatch)),
      opener_(std::move(opener)),
      requirements_(std::make_shared<FullScanRequirements>()) {
  threads_ = std::make_unique<ManagerThreads>(
      storage_root_, std::make_shared<ManagerDrainSink>(snapshotters_, requirements_), dispatch_,
      std::move(thread_options));
  budget_flag_ = threads_->storage_budget()->exceeded_flag();
}

CodebaseSnapshotManager::~CodebaseSnapshotManager() {
  // Members would go in reverse order; the engines go first, the requirement table last.
  snapshotters_.reset();
  storage_root_.clear();
  dispatch_.reset();
  opener_.reset();
  budget_flag_.reset();
  threads_.reset();
  requirements_.reset();
}

boost::asio::awaitable<Result<AppliedSpecs, ManagerError>>
CodebaseSnapshotManager::apply_codebase_specs(std::vector<CodebaseSpec> codebases) {
  std::unordered_set<std::string> wanted;
  for (const auto& codebase : codebases) {
    if (!wanted.insert(codebase.codebase_uuid).second) {
      co_return Err(ManagerError(DuplicateCodebaseUuid{codebase.codebase_uuid}));
    }
  }
  AppliedSpecs out;
  for (auto& codebase : codebases) {
    // One at a time: each new engine has taken its start-up snapshot before the next is looked at.
    auto added = co_await add_codebase(codebase);
    (added ? out.applied : out.rejected).push_back(std::move(codebase));
  }
  for (const auto& uuid : get_codebase_uuids()) {
    if (!wanted.contains(uuid)) remove_codebase(uuid);
  }
  co_return out;
}

boost::asio::awaitable<Result<void, ManagerError>> CodebaseSnapshotManager::add_codebase(
    CodebaseSpec codebase) {
  // A live engine keeps serving its UUID, whatever path or kind the codebase names now, so that two
  // engines never share one shadow repository. An ended one is replaced below.
  EngineHandle dead;
  {
    const auto current = snapshotters_->load();
    if (auto it = current->find(codebase.codebase_uuid); it != current->end()) {
      if (!it->second->ended()) co_return Result<void, ManagerError>();
      dead = it->second;
    }
  }
  SnapshotterConfig config = SnapshotterConfig::for_codebase(
      storage_root_, codebase.codebase_uuid, ignore_config_for_kind(codebase.kind), budget_flag_);
  auto opened = co_await await_reply(opener_->open(codebase.path, std::move(config),
                                                   pass_options(SnapshotReason::engine_startup())));
  const std::string& uuid = codebase.codebase_uuid;
  const auto still_dead = [&](const Codebases::Map& m) {
    auto it = m.find(uuid);
    return dead && it != m.end() && it->second == dead;
  };
  if (!opened || !*opened) {
    // A dead engine whose successor cannot open leaves the set, and its root the watcher unless
    // another codebase has it; its requirement stays.
    if (snapshotters_->update(
            [&](Codebases::Map& m) { return still_dead(m) && m.erase(uuid) == 1; })) {
      threads_->unwatch_removed_root(dead->root());
    }
    co_return Err(ManagerError(opened ? std::move(*opened).error() : startup_panic()));
  }
  EngineHandle handle = std::move(**opened);
  // Before anyone can reach the engine: what a killed process left staged goes first, and the
  // engine joins the set (and the caller hears of it) only once staging is empty. An engine that
  // ends before the job runs closes the reply; its commands fail later on their own.
  auto swept = base::make_oneshot<std::monostate>();
  handle->run(staging_sweep_job(std::move(swept.first)));
  (void)co_await await_reply(std::move(swept.second));
  bool replaced = false;
  snapshotters_->update([&](Codebases::Map& m) {
    replaced = still_dead(m);
    if (replaced) {
      m[uuid] = handle;
      return true;
    }
    return m.emplace(uuid, handle).second;  // an entry that appeared meanwhile wins
  });
  // Watched by the root its engine reports: the drain routes by that root, and a codebase naming a
  // Git directory ("repo/.git") has the working tree ("repo") as its root.
  threads_->watch_added_codebase(uuid, handle->root());
  // A dead engine replaced by one on another root leaves its root to whoever still has it.
  if (replaced && !same_path(dead->root(), handle->root())) {
    threads_->unwatch_removed_root(dead->root());
  }
  co_return Result<void, ManagerError>();
}

void CodebaseSnapshotManager::remove_codebase(const std::string& codebase_uuid) {
  std::string root;
  {
    const auto current = snapshotters_->load();
    auto it = current->find(codebase_uuid);
    if (it == current->end()) return;
    root = it->second->root();
  }
  snapshotters_->update([&](Codebases::Map& m) { return m.erase(codebase_uuid) == 1; });
  requirements_->remove(codebase_uuid);
  threads_->unwatch_removed_root(root);
}

boost::asio::awaitable<Result<engine::SnapshotResult, ManagerError>>
CodebaseSnapshotManager::commit(std::string codebase_uuid, std::string message) {
  // Changes made before this call reach the engines before the snapshot job does: the watcher's
  // event and drain threads pass them on asynchronously, and an engine records what it was sent
  // in order. Awaited before the watcher check, so that events lost meanwhile count as well.
  if (!budget_flag_->load(std::memory_order_relaxed)) {
    if (auto delivered = threads_->queued_events_delivered()) {
      (void)co_await await_reply(std::move(*delivered));
    }
  }
  // Without a reliable file watcher nothing tells an engine all that changed: scan fully.
  threads_->check_watcher_before_commit();
  if (budget_flag_->load(std::memory_order_relaxed)) {
    require_full_scan_for_all();  // the first snapshot after the budget recovers rescans
    co_return engine::SnapshotResult{};
  }
  SnapshotReason reason = SnapshotReason::manual();
  if (auto metadata = parse_metadata_from_message(message)) {
    if (auto* v1 = std::get_if<SnapshotMetadataV1>(&*metadata)) reason = std::move(v1->reason);
  }
  engine::SnapshotOptions options = pass_options(std::move(reason));
  const std::optional<uint64_t> generation = requirements_->generation(codebase_uuid);
  EngineHandle handle;
  {
    const auto current = snapshotters_->load();
    auto it = current->find(codebase_uuid);
    if (it == current->end()) co_return Err(ManagerError(CodebaseNotFound{codebase_uuid}));
    handle = it->second;
  }
  auto reply = co_await await_reply(handle->snapshot(std::move(options), generation.has_value()));
  handle.reset();
  if (!reply) co_return Err(ManagerError(WorkerChannelClosed{}));
  if (!*reply) co_return Err(ManagerError(std::move(*reply).error()));
  // A requirement raised while the pass ran has a newer generation and survives.
  if (generation) requirements_->complete(codebase_uuid, *generation);
  co_return std::move(**reply);
}

std::vector<std::string> CodebaseSnapshotManager::get_codebase_uuids() const {
  return snapshotters_->keys();
}

std::optional<uint64_t> CodebaseSnapshotManager::full_scan_requirement(
    std::string_view codebase_uuid) const {
  return requirements_->generation(codebase_uuid);
}

void CodebaseSnapshotManager::complete_full_scan(std::string_view codebase_uuid,
                                                 uint64_t generation) {
  requirements_->complete(codebase_uuid, generation);
}

void CodebaseSnapshotManager::require_full_scan_for_all() {
  manager::require_full_scan_for_all(*requirements_, *snapshotters_->load());
}

const std::optional<base::Error>& CodebaseSnapshotManager::storage_root_error() const {
  return threads_->storage_root_error();
}

bool CodebaseSnapshotManager::is_within_storage_budget() const {
  return threads_->is_within_storage_budget();
}

void CodebaseSnapshotManager::shutdown() {
  threads_->shutdown();
  snapshotters_->clear();
  requirements_->clear();
}

}  // namespace vorlan::manager
