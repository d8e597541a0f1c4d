/*
 * Runs upload cycles one at a time in a single spawned task and lets callers feed it through a
 * channel. A trigger queues a command and learns only whether it was queued; a flush carries a
 * one-shot reply that brings back its cycle's outcome. The task takes a command, detaches the
 * reply, awaits the runner and then answers. Handle and task share one cancellation token, which
 * closing fires before it joins the task.
 */
#include "src/upload/uploader_handle.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace vorlan::upload {
namespace {

namespace asio = boost::asio;

// The next command, or none once the token fired (checked first on every wake-up, so a queued
// command is not run then) or no sender is left and nothing is queued.
asio::awaitable<std::optional<UploadCommand>> next_command(
    base::ChannelReceiver<UploadCommand>& commands, const base::CancellationToken& token) {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<base::AsyncNotify> readable = commands.readiness();
  for (;;) {
    if (token.is_cancelled()) co_return std::nullopt;
    auto got = commands.try_receive();
    if (got) co_return std::move(*got);
    if (got.error() == base::ChannelError::kClosed) co_return std::nullopt;
    // Which side woke the wait is not recorded: the loop looks at the token and the channel again,
    // so a wake-up that finds no command just waits once more.
    co_await (readable->wait() || token.wait());
  }
}

asio::awaitable<bool> run_uploader(base::ChannelReceiver<UploadCommand> commands,
                                   base::CancellationToken token,
                                   CancellableCycleRunner run_cycle) {
  for (;;) {
    std::optional<UploadCommand> command = co_await next_command(commands, token);
    if (!command) break;
    std::optional<base::OneShotSender<CycleOutcome>> reply = std::move(command->reply);
    // A moved-from optional still holds a value, so without this reset the runner would see an
    // emptied sender as a reply.
    command->reply.reset();
    CycleOutcome outcome = co_await run_cycle(*command, token);
    if (reply) (void)reply->send(std::move(outcome));
  }
  // Commands still queued are dropped: a flush waiting on one gets kStopped.
  commands.close();
  // Each command taken here is destroyed at once and its reply sender with it, which ends the
  // wait_reply() in PendingUploadFlush::wait().
  while (commands.try_receive()) {
  }
  co_return true;
}

asio::awaitable<CycleOutcome> incomplete(UploadCommand& command) {
  co_return Err(
      TriggerUploadError::incomplete_count(std::max<size_t>(1, command.codebases.size())));
}

}  // namespace

CycleRunner incomplete_cycles() { return incomplete; }

asio::awaitable<CycleOutcome> PendingUploadFlush::wait() {
  // wait() works once: it moves the command out and clears the optional, so a second call stops
  // here instead of sending an emptied command.
  if (!command_) base::internal_fault("pending upload flush owns its command");
  UploadCommand command = std::move(*command_);
  command_.reset();
  if (!co_await commands_.send(std::move(command))) co_return Err(TriggerUploadError::stopped());
  auto outcome = co_await base::wait_reply(reply_);
  if (!outcome) co_return Err(TriggerUploadError::stopped());
  co_return std::move(*outcome);
}

UploaderHandle UploaderHandle::spawn(asio::any_io_executor executor, CycleRunner run_cycle) {
  // This runner gets no token, so close() has to wait until a cycle already running finishes by
  // itself.
  return spawn(executor, CancellableCycleRunner(
                             [run_cycle = std::move(run_cycle)](UploadCommand& command,
                                                                base::CancellationToken)
                                 -> asio::awaitable<CycleOutcome> { return run_cycle(command); }));
}

UploaderHandle UploaderHandle::spawn(asio::any_io_executor executor,
                                     CancellableCycleRunner run_cycle) {
  UploaderHandle handle;
  base::CancellationToken token(executor);
  handle.token_.emplace(token);
  // A running command has already left the channel. With one cycle running, a second command can
  // queue, and a third gets kAlreadyPending from trigger() or waits for room in a flush.
  auto [commands, receiver] = base::make_channel<UploadCommand>(executor, 1);

  handle.commands_ = std::move(commands);
  handle.task_ = base::spawn_task(
      executor, run_uploader(std::move(receiver), std::move(token), std::move(run_cycle)));
  return handle;
}

CycleOutcome UploaderHandle::trigger(UploadCredentials credentials,
                                     std::vector<manager::CodebaseSpec> codebases) {
  auto sent = commands_.try_send(UploadCommand{std::move(credentials), std::move(codebases),
                                               std::nullopt, /*ignore_backoff=*/false});
  if (sent) return {};
  return Err(sent.error().kind == base::ChannelError::kFull ? TriggerUploadError::already_pending()
                                                            : TriggerUploadError::stopped());
}

PendingUploadFlush UploaderHandle::prepare_flush(UploadCredentials credentials,
                                                 std::vector<manager::CodebaseSpec> codebases) {
  auto [reply, receiver] = base::make_oneshot<CycleOutcome>();
  // The flush holds its own copy of the sender, so it can still send after the handle is dropped.
  return PendingUploadFlush(commands_,
                            UploadCommand{std::move(credentials), std::move(codebases),
                                          std::move(reply), /*ignore_backoff=*/true},
                            std::move(receiver));
}

asio::awaitable<Result<void, std::string>> UploaderHandle::close() {
  // Dropping the sender below would not be enough to end the task, since a pending flush may hold
  // another one; the token ends it regardless.
  if (token_) token_->cancel();
  commands_ = base::ChannelSender<UploadCommand>();
  auto end = co_await task_.join();
  if (!end) co_return Err(end.error().message());
  co_return Result<void, std::string>();
}

}  // namespace vorlan::upload
