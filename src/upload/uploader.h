// The uploader task's state and its upload cycles. Uploader::run_cycle runs one UploadCommand:
// it sets up (or refreshes) the cached client from the command's credentials, forgets the
// codebases the command no longer lists, and gives each codebase its turn in order.
// Uploader::process_codebase is one codebase's turn: unless the codebase failed for good or
// waits out a back-off, the manager stages a pack of its unregistered snapshots (in batches of
// at most 10,000 commits; the turn sends batch after batch until nothing is left), and the turn
// registers the codebase once per process, creates the upload, sends the chunks, completes,
// moves the registration mark and removes the staged pack, whatever came of the upload (the
// staging directory's own removal when the manager has dropped the codebase). Failures are
// retried after a jittered back-off, or are permanent until the codebase leaves a command; a
// permanent one is said once on standard error (upload_stop_line).
//
// spawn_uploader starts the task behind an UploaderHandle: the service spawns it in place of a
// handle over a stand-in runner, and closes it at shutdown, which cuts a running upload short at
// its next backend call or read and still removes what it staged.
//
// Threads: the runtime's thread (the task and its cycles); manager jobs run on the codebases'
// engine threads, file steps on the blocking pool. Ownership: the task owns its Uploader.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "src/base/async_runtime.h"
#include "src/base/cancellation_token.h"
#include "src/base/result.h"
#include "src/manager/codebase_snapshot_manager.h"
#include "src/manager/upload_staging.h"
#include "src/upload/client.h"
#include "src/upload/upload_failure.h"
#include "src/upload/uploader_handle.h"

namespace vorlan::upload {

// What the upload flow needs of the codebase snapshot manager.
class UploadManager {
 public:
  virtual ~UploadManager() = default;
  virtual boost::asio::awaitable<
      Result<std::optional<manager::PackfileResult>, manager::ManagerError>>
  generate_packfile(std::string codebase_uuid) = 0;
  virtual boost::asio::awaitable<Result<manager::AdvanceResult, manager::ManagerError>>
  mark_registered(std::string codebase_uuid, std::string commit_hex) = 0;
  virtual boost::asio::awaitable<Result<void, manager::ManagerError>> cleanup_packfile(
      std::string codebase_uuid, std::string path) = 0;
  // The snapshots base directory: staging lies in {root}/codebases/{uuid}/staging.
  virtual std::string storage_root() const = 0;
};

// The program's manager behind that interface.
std::shared_ptr<UploadManager> upload_manager_of(
    std::shared_ptr<manager::CodebaseSnapshotManager> manager);

struct BackoffState {
  std::chrono::steady_clock::time_point next_attempt;
  uint32_t attempts = 0;
  bool rate_limited = false;
};

class Uploader {
 public:
  Uploader(std::shared_ptr<UploadManager> manager, std::string backend_url,
           base::BlockingPool& pool);

  boost::asio::awaitable<CycleOutcome> run_cycle(UploadCommand& command,
                                                 base::CancellationToken token);

  // True when the codebase is done for this cycle (uploaded, nothing to upload, cancelled);
  // false when it was skipped (failed for good, in back-off) or its turn failed.
  boost::asio::awaitable<bool> process_codebase(Client client,
                                                const manager::CodebaseSpec& codebase,
                                                base::CancellationToken token, bool ignore_backoff);

  // Books a retry failure: forgets the registration when asked, counts the attempt and sets
  // the back-off from `now`.
  void apply_retry(const std::string& codebase_uuid, bool rate_limited, bool forget_registration,
                   std::chrono::steady_clock::time_point now);

  const std::set<std::string>& registered() const { return registered_; }
  const std::set<std::string>& failed() const { return failed_; }
  const std::map<std::string, BackoffState>& backoff() const { return backoff_; }
  const std::optional<Client>& client() const { return client_; }

 private:
  boost::asio::awaitable<Result<void, UploadFailure>> upload_packfile(
      Client& client, const manager::CodebaseSpec& codebase, const base::CancellationToken& token,
      const manager::PackfileResult& pack);
  boost::asio::awaitable<Result<void, UploadFailure>> upload_chunks(
      Client& client, const std::string& codebase_id, const std::string& upload_id,
      uint64_t chunk_size, const manager::PackfileResult& pack,
      const base::CancellationToken& token);
  // The stage of an upload whose staged pack was gone before it could be opened.
  static constexpr std::string_view kStagedPackGone = "staged_pack_gone";

  // One staged pack: upload, clean up, book. Nothing when the turn goes on to the next pack;
  // else whether the turn succeeded.
  boost::asio::awaitable<std::optional<bool>> process_pack(Client& client,
                                                           const manager::CodebaseSpec& codebase,
                                                           const base::CancellationToken& token,
                                                           const manager::PackfileResult& pack);

  std::shared_ptr<UploadManager> manager_;
  std::string backend_url_;
  base::BlockingPool* pool_;
  std::optional<Client> client_;
  std::set<std::string> registered_;
  std::set<std::string> failed_;
  std::map<std::string, BackoffState> backoff_;
};

// Removes a staged pack of a codebase the manager no longer has: `codebase_uuid` must be one
// plain path component ("codebase UUID must be a single path component" otherwise, and nothing
// is removed); then manager::remove_packfile within {storage_root}/codebases/{uuid}/staging.
Result<void, std::string> remove_staged_pack(const std::string& storage_root,
                                             const std::string& codebase_uuid,
                                             const std::string& path);

// The line written to standard error when a codebase's uploads stop for good (a permanent
// failure): "vorlan: codebase {uuid}: uploads stopped until restart: {why}" and a line feed, where
// `why` is the failure's, or its stage when it has none.
std::string upload_stop_line(std::string_view codebase_uuid, const UploadFailure& failure);

// Starts the uploader task on `executor` with an empty Uploader.
UploaderHandle spawn_uploader(boost::asio::any_io_executor executor,
                              std::shared_ptr<UploadManager> manager, std::string backend_url,
                              base::BlockingPool& pool);

}  // namespace vorlan::upload
