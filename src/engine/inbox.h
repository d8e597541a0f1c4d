// The inbox of one engine thread: every message its coordinator takes, in arrival order, behind
// one mutex and one condition variable. make_inbox() returns its two ends.
//
// Commands come from CommandSenders: each copy of the engine's handle holds one, and once the
// last is gone the receiver sees the inbox as disconnected after taking what is still queued. A
// send never waits. A batch of changed paths sent while the last queued message is a batch is
// merged into it (merge_batches, with the capacity given at creation), so the order of batches
// and jobs is kept and a burst of batches during a long job stays one queued message.
//
// Lane workers send their results into the same inbox (result_sender); they do not count as
// command senders, so the loop still ends when the last handle goes.
//
// Once the receiver is gone, a send hands its command back, and what was still queued is
// destroyed on the thread that dropped the receiver (jobs unrun complete their replies closed).
//
// Threads: senders from any thread (each copy used by one thread at a time); the receiver by the
// engine thread. Ownership: both ends share the inbox; it lives until both are gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "src/base/unbounded_queue.h"
#include "src/engine/lane.h"
#include "src/engine/snapshot_command.h"

namespace vorlan::engine {

// A message the coordinator takes from its inbox.
using InboxMessage = std::variant<SnapshotCommand, WorkerResult>;

namespace inbox_detail {

struct State {
  explicit State(uint64_t capacity) : batch_capacity(capacity) {}

  const uint64_t batch_capacity;
  std::mutex mu;
  std::condition_variable ready;
  std::deque<InboxMessage> items;  // guarded by mu
  size_t command_senders = 1;      // guarded by mu
  bool receiver_alive = true;      // guarded by mu
  bool ended = false;              // guarded by mu: ended as if every sender were gone
};

}  // namespace inbox_detail

class CommandSender;
class InboxReceiver;
std::pair<CommandSender, InboxReceiver> make_inbox(uint64_t batch_capacity);

class CommandSender {
 public:
  // An empty sender: every send hands its command back.
  CommandSender() = default;
  CommandSender(const CommandSender& other);
  CommandSender& operator=(const CommandSender& other);
  CommandSender(CommandSender&& other) noexcept : state_(std::move(other.state_)) {}
  CommandSender& operator=(CommandSender&& other) noexcept;
  ~CommandSender() { release(); }

  // Queues `command` (a batch may be merged into the last queued one). When the receiver is
  // gone or the inbox was ended, the command comes back as the error.
  std::expected<void, SnapshotCommand> send(SnapshotCommand command) const;

  // Ends the engine's loop as the departure of every sender would: what is queued is still
  // taken, later sends come back. For tests and benchmarks that hold handles but want the
  // engine to end.
  void end_for_testing() const;

 private:
  friend std::pair<CommandSender, InboxReceiver> make_inbox(uint64_t batch_capacity);
  explicit CommandSender(std::shared_ptr<inbox_detail::State> state) : state_(std::move(state)) {}
  void release();

  std::shared_ptr<inbox_detail::State> state_;
};

class InboxReceiver {
 public:
  InboxReceiver() = default;
  InboxReceiver(InboxReceiver&&) noexcept = default;
  InboxReceiver& operator=(InboxReceiver&& other) noexcept;
  InboxReceiver(const InboxReceiver&) = delete;
  InboxReceiver& operator=(const InboxReceiver&) = delete;
  ~InboxReceiver() { release(); }

  // Waits until `deadline` (steady_clock max: no deadline) for the next message: kTimeout when
  // the deadline passed first, kDisconnected once no sender is left and no command is queued
  // (worker results still queued then are not taken).
  std::expected<InboxMessage, base::QueueRecvError> receive_until(
      std::chrono::steady_clock::time_point deadline);

  // The next message without waiting, when it is a command.
  std::optional<SnapshotCommand> try_receive_command();

  // A sender of lane worker results into this inbox, for any thread; it fails (dropping the
  // result) once the receiver is gone.
  WorkerResultSender result_sender() const;

 private:
  friend std::pair<CommandSender, InboxReceiver> make_inbox(uint64_t batch_capacity);
  explicit InboxReceiver(std::shared_ptr<inbox_detail::State> state) : state_(std::move(state)) {}
  void release();

  std::shared_ptr<inbox_detail::State> state_;
};

// A new inbox with one command sender (copy it for more) and its receiver. `batch_capacity`:
// the change buffer's capacity, past which a merged batch becomes an overflow marker (0: none).
std::pair<CommandSender, InboxReceiver> make_inbox(uint64_t batch_capacity);

}  // namespace vorlan::engine
