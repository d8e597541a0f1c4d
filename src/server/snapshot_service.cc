#include "src/server/snapshot_service.h"

#include <stdlib.h>

#include <set>
#include <utility>

#include "src/base/async_runtime.h"
#include "src/base/io.h"
#include "src/base/task_set.h"
#include "src/manager/snapshot_metadata.h"
#include "src/server/byte_path.h"
#include "src/server/codebase_uuid_store.h"
#include "src/server/uuid_v4.h"
#include "src/upload/uploader_handle.h"

namespace vorlan::server {
namespace {

using Kind = SnapshotServiceErrorKind;

SnapshotServiceError from_store(UuidStateError e) {
  switch (e.kind) {
    case UuidStateErrorKind::kCorrupt:
      return SnapshotServiceError::of(Kind::kCorruptUuidState);
    case UuidStateErrorKind::kEnvironmentConflict:
      return SnapshotServiceError::of(Kind::kEnvironmentConflict);
    case UuidStateErrorKind::kIo:
      return SnapshotServiceError::state_io(
          e.io ? *e.io : base::IoError::custom(base::IoErrorKind::kOther, "unknown"));
  }
  return SnapshotServiceError::of(Kind::kStateIo);
}

// Whether `path` holds a NUL character. JSON carries one as "\u0000", and every system call would
// cut the path there and reach another file: such a path names nothing the editor meant.
bool holds_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Absolute, no NUL, and no ".." component ("." components are accepted).
bool acceptable_configured_path(const std::string& path) {
  return byte_path::is_absolute(path) && !holds_nul(path) && !byte_path::has_dot_dot(path);
}

// Whether one of the two paths holds the other (or they are the same), by whole components.
bool nested(const std::string& a, const std::string& b) {
  return byte_path::starts_with(a, b) || byte_path::starts_with(b, a);
}

std::optional<std::string> resolve(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  ::free(resolved);
  return out;
}

// The blocking half of a reconciliation: checks, then the codebase UUID of every desired
// codebase, the new mappings written together in one rewrite before any is handed on. The state
// file's directory stays locked from the read to the write.
Result<std::vector<manager::CodebaseSpec>, SnapshotServiceError> resolve_codebases(
    const std::vector<DesiredCodebase>& desired, const SnapshotServiceConfig& config) {
  VORLAN_TRY(check_desired_codebases(desired, config.snapshots_base_dir));
  auto opened = CodebaseUuidStore::open(config.codebase_uuid_state_path, /*lock=*/true);
  if (!opened) return Err(from_store(std::move(opened).error()));
  CodebaseUuidStore& store = *opened;
  auto key_of = [&](const DesiredCodebase& d) {
    return CodebaseKey{config.auth_id, d.path, static_cast<uint8_t>(d.kind)};
  };
  for (const DesiredCodebase& d : desired) {
    const CodebaseEntry* entry = store.get(key_of(d));
    if (entry != nullptr && entry->environment != config.environment) {
      return Err(SnapshotServiceError::of(Kind::kEnvironmentConflict));
    }
  }
  std::vector<manager::CodebaseSpec> codebases;
  codebases.reserve(desired.size());
  bool added = false;
  for (const DesiredCodebase& d : desired) {
    CodebaseKey key = key_of(d);
    std::string uuid;
    if (const CodebaseEntry* entry = store.get(key)) {
      if (entry->environment != config.environment) {
        return Err(SnapshotServiceError::of(Kind::kEnvironmentConflict));
      }
      uuid = entry->codebase_uuid;
    } else {
      uuid = random_uuid_v4();
      store.insert(std::move(key), {uuid, config.environment});
      added = true;
    }
    codebases.push_back({std::move(uuid), d.path, config.environment, d.kind});
  }
  // One rewrite for all new mappings: the file is rewritten whole, so one per mapping would cost
  // the square of their number. A failed write keeps none of them, and the next reconciliation
  // makes and writes them anew; no UUID reaches the manager unless it is on disk.
  if (added) {
    if (auto persisted = store.persist(); !persisted) {
      return Err(from_store(std::move(persisted).error()));
    }
  }
  return codebases;
}

}  // namespace

Result<void, SnapshotServiceError> check_desired_codebases(
    const std::vector<DesiredCodebase>& desired, const std::string& storage_root) {
  const auto invalid = Err(SnapshotServiceError::of(Kind::kInvalidCodebases));
  std::set<std::pair<std::string, uint8_t>> seen;
  const std::optional<std::string> resolved_root = resolve(storage_root);
  for (const DesiredCodebase& d : desired) {
    // A ".." would let a path pass the comparisons below and still name the storage root.
    if (!byte_path::is_absolute(d.path) || holds_nul(d.path) ||
        d.path != byte_path::rebuild(d.path) || byte_path::has_dot_dot(d.path) ||
        nested(d.path, storage_root)) {
      return invalid;
    }
    if (!seen.emplace(d.path, static_cast<uint8_t>(d.kind)).second) return invalid;
    // A symbolic link into, onto or above the storage root would have the engine watch and
    // snapshot its own storage. A path that does not resolve is left to the engine's open.
    if (resolved_root) {
      if (std::optional<std::string> resolved = resolve(d.path)) {
        if (nested(*resolved, *resolved_root)) return invalid;
      }
    }
  }
  return {};
}

struct SnapshotService::Uploader {
  upload::UploaderHandle handle;
};

SnapshotService::SnapshotService(SnapshotServiceConfig config, ServiceContext context,
                                 std::shared_ptr<manager::CodebaseSnapshotManager> manager)
    : config_(std::move(config)), context_(std::move(context)), manager_(std::move(manager)) {}

SnapshotService::~SnapshotService() = default;

Result<std::unique_ptr<SnapshotService>, SnapshotServiceError> SnapshotService::create(
    SnapshotServiceConfig config, ServiceContext context, Environment environment) {
  base::trace::DefaultGuard current(environment.dispatch);
  const auto invalid = Err(SnapshotServiceError::of(Kind::kInvalidConfiguration));
  if (config.auth_id.empty() || !acceptable_configured_path(config.codebase_uuid_state_path) ||
      !acceptable_configured_path(config.snapshots_base_dir) ||
      byte_path::starts_with(config.codebase_uuid_state_path, config.snapshots_base_dir)) {
    return invalid;
  }
  if (auto made = io::create_dir_all(config.snapshots_base_dir); !made) {
    return Err(SnapshotServiceError::state_io(std::move(made).error()));
  }
  if (auto store = CodebaseUuidStore::open(config.codebase_uuid_state_path); !store) {
    return Err(from_store(std::move(store).error()));
  }
  auto manager = manager::CodebaseSnapshotManager::create(
      config.snapshots_base_dir, environment.dispatch, std::move(environment.opener),
      std::move(environment.manager_options));
  // Without its shared hold on the storage root, another program's start-up clean-up could
  // remove storage this one uses.
  if (const std::optional<base::Error>& refused = manager->storage_root_error()) {
    const base::IoError* io = refused->get<base::IoError>();
    base::IoError error =
        io ? *io : base::IoError::custom(base::IoErrorKind::kOther, refused->message());
    manager->shutdown();
    return Err(SnapshotServiceError::state_io(std::move(error)));
  }
  std::unique_ptr<SnapshotService> service(
      new SnapshotService(std::move(config), std::move(context), manager));
  if (service->config_.backend_url && environment.spawn_uploader) {
    service->uploader_ = std::make_unique<Uploader>(Uploader{
        environment.spawn_uploader(service->context_.executor, manager,
                                   *service->config_.backend_url, *service->context_.pool)});
  } else if (service->config_.backend_url) {
    upload::CycleRunner runner =
        environment.make_cycle_runner
            ? environment.make_cycle_runner(manager, *service->config_.backend_url)
            : upload::incomplete_cycles();
    service->uploader_ = std::make_unique<Uploader>(
        Uploader{upload::UploaderHandle::spawn(service->context_.executor, std::move(runner))});
  }
  return service;
}

SnapshotServiceFactory SnapshotService::factory(std::function<Environment()> make_environment) {
  return [make_environment = std::move(make_environment)](SnapshotServiceConfig config,
                                                          ServiceContext context)
             -> Result<std::unique_ptr<SnapshotServiceApi>, SnapshotServiceError> {
    auto service = create(std::move(config), std::move(context), make_environment());
    if (!service) return Err(std::move(service).error());
    return std::unique_ptr<SnapshotServiceApi>(std::move(*service));
  };
}

boost::asio::awaitable<Result<ReconcileCodebasesOutcome, SnapshotServiceError>>
SnapshotService::reconcile_codebases(std::vector<DesiredCodebase> desired) {
  auto job = [desired = std::move(desired), config = config_] {
    return resolve_codebases(desired, config);
  };
  auto joined = co_await base::run_blocking(*context_.pool, std::move(job));
  if (!joined) co_return Err(SnapshotServiceError::blocking_task(joined.error().message()));
  if (!*joined) co_return Err(std::move(*joined).error());
  auto applied = co_await manager_->apply_codebase_specs(std::move(**joined));
  if (!applied) co_return Err(SnapshotServiceError::manager_failed(std::move(applied).error()));
  specs_ = applied->applied;
  reconciled_ = true;
  co_return ReconcileCodebasesOutcome{std::move(applied->applied), std::move(applied->rejected),
                                      manager_->is_within_storage_budget()};
}

SnapshotServiceState SnapshotService::state() const {
  return {specs_, manager_->is_within_storage_budget()};
}

bool SnapshotService::within_storage_budget() const { return manager_->is_within_storage_budget(); }

boost::asio::awaitable<Result<void, SnapshotServiceError>> SnapshotService::snapshot(
    manager::SnapshotReason reason) {
  if (!reconciled_) co_return Err(SnapshotServiceError::of(Kind::kNotReady));
  const std::string message =
      manager::to_commit_message(manager::SnapshotMetadataV1{std::move(reason)});
  // One commit per codebase, started in list order: each raises or notes its full-scan
  // requirement and sends its job before any of them waits; the engine threads run the passes
  // side by side.
  base::TaskSet<bool> commits(context_.executor);
  for (std::string& uuid : manager_->get_codebase_uuids()) {
    commits.spawn([](std::shared_ptr<manager::CodebaseSnapshotManager> manager, std::string id,
                     std::string text) -> boost::asio::awaitable<bool> {
      auto result = co_await manager->commit(std::move(id), std::move(text));
      co_return result.has_value();
    }(manager_, std::move(uuid), message));
  }
  size_t failed = 0;
  while (auto end = co_await commits.next()) {
    if (!*end || !**end) ++failed;
  }
  if (failed > 0) co_return Err(SnapshotServiceError::snapshot_failed(failed));
  co_return Result<void, SnapshotServiceError>();
}

Result<void, SnapshotServiceError> SnapshotService::trigger_upload(
    upload::UploadCredentials credentials) {
  if (!uploader_) return Err(SnapshotServiceError::of(Kind::kUploadDisabled));
  auto triggered = uploader_->handle.trigger(std::move(credentials), specs_);
  if (!triggered) return Err(SnapshotServiceError::trigger_upload(triggered.error()));
  return {};
}

Result<upload::PendingUploadFlush, SnapshotServiceError> SnapshotService::prepare_flush(
    upload::UploadCredentials credentials) {
  if (!uploader_) return Err(SnapshotServiceError::of(Kind::kUploadDisabled));
  return uploader_->handle.prepare_flush(std::move(credentials), specs_);
}

boost::asio::awaitable<Result<void, SnapshotServiceError>> SnapshotService::close() {
  Result<void, SnapshotServiceError> outcome;
  if (closed_) co_return outcome;
  closed_ = true;
  if (uploader_) {
    std::unique_ptr<Uploader> uploader = std::move(uploader_);
    auto closed = co_await uploader->handle.close();
    if (!closed) outcome = Err(SnapshotServiceError::uploader_task(std::move(closed).error()));
  }
  // The manager's stop joins the drain thread: a blocking wait, so it runs on the pool.
  auto stop = [manager = manager_] { manager->shutdown(); };
  (void)co_await base::run_blocking(*context_.pool, std::move(stop));
  specs_.clear();
  co_return outcome;
}

}  // namespace vorlan::server
