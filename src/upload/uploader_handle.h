// UploaderHandle is the service's end of the uploader task: a command channel with room for one
// queued UploadCommand, the task's cancellation token and its join handle. trigger() queues a cycle
// without waiting; prepare_flush() builds a PendingUploadFlush that the caller sends itself, with
// a waiting send, and whose wait() yields the outcome of its own cycle; close() stops the task
// and reports how it ended.
//
// The task runs one cycle per command, strictly one at a time, through a cycle runner; the
// program's runner is the upload flow (uploader.h: spawn_uploader), tests give runners of their
// own. A cancellable runner gets the task's cancellation token, which close() fires first: the
// cycle running then is cut short at its next backend call or read. Dropping the handle without
// close() fires nothing: the task runs what is still queued and ends once no sender is left.
//
// Threads: the runtime's thread only (the task runs there too). Ownership: the service owns the
// handle; a PendingUploadFlush is owned by the response task that waits for it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "src/base/async_channel.h"
#include "src/base/async_oneshot.h"
#include "src/base/cancellation_token.h"
#include "src/base/result.h"
#include "src/base/task_set.h"
#include "src/manager/codebase_spec.h"
#include "src/upload/trigger_upload_error.h"
#include "src/upload/upload_credentials.h"

namespace vorlan::upload {

using CycleOutcome = Result<void, TriggerUploadError>;

// One upload cycle request.
struct UploadCommand {
  UploadCredentials credentials;
  std::vector<manager::CodebaseSpec> codebases;            // processed in this order
  std::optional<base::OneShotSender<CycleOutcome>> reply;  // the flush path only
  bool ignore_backoff = false;                             // true on the flush path
};

// Runs one cycle; the reply, if any, has been taken out of the command.
using CycleRunner = std::function<boost::asio::awaitable<CycleOutcome>(UploadCommand&)>;

// Runs one cycle under the task's cancellation token.
using CancellableCycleRunner =
    std::function<boost::asio::awaitable<CycleOutcome>(UploadCommand&, base::CancellationToken)>;

// A runner that uploads nothing: every cycle ends Incomplete(max(1, n)).
CycleRunner incomplete_cycles();

class PendingUploadFlush {
 public:
  PendingUploadFlush(base::ChannelSender<UploadCommand> commands, UploadCommand command,
                     base::OneShotReceiver<CycleOutcome> reply)
      : commands_(std::move(commands)), command_(std::move(command)), reply_(std::move(reply)) {}

  // Hands the command to the uploader, waiting for room, then waits for its cycle's outcome. A
  // stopped uploader, or one that ends before it runs the command, gives kStopped.
  boost::asio::awaitable<CycleOutcome> wait();

 private:
  base::ChannelSender<UploadCommand> commands_;
  std::optional<UploadCommand> command_;
  base::OneShotReceiver<CycleOutcome> reply_;
};

class UploaderHandle {
 public:
  // Starts the task on `executor`.
  static UploaderHandle spawn(boost::asio::any_io_executor executor, CycleRunner run_cycle);
  static UploaderHandle spawn(boost::asio::any_io_executor executor,
                              CancellableCycleRunner run_cycle);

  UploaderHandle(UploaderHandle&&) noexcept = default;
  UploaderHandle& operator=(UploaderHandle&&) noexcept = default;

  // Queues a cycle without waiting: kAlreadyPending when a command is queued, kStopped when the
  // task has ended.
  CycleOutcome trigger(UploadCredentials credentials, std::vector<manager::CodebaseSpec> codebases);

  // A flush of `codebases`, not yet sent.
  PendingUploadFlush prepare_flush(UploadCredentials credentials,
                                   std::vector<manager::CodebaseSpec> codebases);

  // Fires the cancellation token, stops the task (a queued command is not run) and waits for
  // it; a task that ended by a fault gives the runtime's report of it.
  boost::asio::awaitable<Result<void, std::string>> close();

 private:
  UploaderHandle() = default;
  base::ChannelSender<UploadCommand> commands_;
  std::optional<base::CancellationToken> token_;
  base::TaskHandle<bool> task_;
};

}  // namespace vorlan::upload
