#include "src/engine/inbox.h"

#include <algorithm>

#include "src/base/brief_spin.h"

namespace vorlan::engine {
namespace {

bool disconnected(const inbox_detail::State& s) { return s.command_senders == 0 || s.ended; }

}  // namespace

CommandSender::CommandSender(const CommandSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mu);
    ++state_->command_senders;
  }
}

CommandSender& CommandSender::operator=(const CommandSender& other) {
  if (this != &other) *this = CommandSender(other);
  return *this;
}

CommandSender& CommandSender::operator=(CommandSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

std::expected<void, SnapshotCommand> CommandSender::send(SnapshotCommand command) const {
  if (!state_) return std::unexpected(std::move(command));
  {
    std::lock_guard lock(state_->mu);
    if (!state_->receiver_alive || state_->ended) return std::unexpected(std::move(command));
    auto* batch = std::get_if<SnapshotCommand::ChangedPaths>(&command.value);
    if (batch && !state_->items.empty()) {
      auto* last = std::get_if<SnapshotCommand>(&state_->items.back());
      auto* last_batch = last ? std::get_if<SnapshotCommand::ChangedPaths>(&last->value) : nullptr;
      if (last_batch) {
        // The receiver is already awake for the message merged into.
        merge_batches(*last_batch, std::move(*batch), state_->batch_capacity);
        return {};
      }
    }
    state_->items.emplace_back(std::move(command));
  }
  state_->ready.notify_one();
  return {};
}

void CommandSender::end_for_testing() const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->ended = true;
  }
  state_->ready.notify_all();
}

void CommandSender::release() {
  if (!state_) return;
  bool last;
  {
    std::lock_guard lock(state_->mu);
    last = --state_->command_senders == 0;
  }
  if (last) state_->ready.notify_all();
  state_.reset();
}

InboxReceiver& InboxReceiver::operator=(InboxReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

std::expected<InboxMessage, base::QueueRecvError> InboxReceiver::receive_until(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mu);
  auto ready = [&] { return !state_->items.empty() || disconnected(*state_); };
  // The next message often follows the last reply within microseconds (a caller's next job): it
  // is taken without sleeping (see brief_spin.h).
  if (base::spin_before_wait(lock, ready)) {
    // ready: taken below
  } else if (deadline == std::chrono::steady_clock::time_point::max()) {
    state_->ready.wait(lock, ready);
  } else if (!state_->ready.wait_until(lock, deadline, ready)) {
    return std::unexpected(base::QueueRecvError::kTimeout);
  }
  // Once the last sender is gone only commands are still worth taking: worker results left
  // are refused with the inbox, so a repack waiting for its acknowledgement keeps its packs.
  if (disconnected(*state_) && std::ranges::none_of(state_->items, [](const InboxMessage& m) {
        return std::holds_alternative<SnapshotCommand>(m);
      })) {
    return std::unexpected(base::QueueRecvError::kDisconnected);
  }
  InboxMessage message = std::move(state_->items.front());
  state_->items.pop_front();
  return message;
}

std::optional<SnapshotCommand> InboxReceiver::try_receive_command() {
  std::lock_guard lock(state_->mu);
  if (state_->items.empty()) return std::nullopt;
  auto* command = std::get_if<SnapshotCommand>(&state_->items.front());
  if (!command) return std::nullopt;
  SnapshotCommand out = std::move(*command);
  state_->items.pop_front();
  return out;
}

WorkerResultSender InboxReceiver::result_sender() const {
  return [state = state_](WorkerResult result) {
    {
      std::lock_guard lock(state->mu);
      if (state->receiver_alive) {
        state->items.emplace_back(std::move(result));
        state->ready.notify_one();
        return true;
      }
    }
    // Refused: the result (and a refresh request's acknowledgement) goes here, outside the lock.
    return false;
  };
}

void InboxReceiver::release() {
  if (!state_) return;
  std::deque<InboxMessage> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->receiver_alive = false;
    dropped.swap(state_->items);
  }
  // Outside the lock: destroying a job completes its reply.
  dropped.clear();
  state_.reset();
}

std::pair<CommandSender, InboxReceiver> make_inbox(uint64_t batch_capacity) {
  auto state = std::make_shared<inbox_detail::State>(batch_capacity);
  return {CommandSender(state), InboxReceiver(state)};
}

}  // namespace vorlan::engine
