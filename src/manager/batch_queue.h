// The watcher's batch queue: a bounded queue of path batches from the watcher's event handler to
// the drain thread, with the drain's stop message beside it, under one mutex and condition
// variable, so the drain waits for either without polling.
//
// Three ends share the queue: one BatchSender (the event handler), one BatchReceiver (the drain
// thread) and one DrainStop (the manager). Releasing an end is seen by the others: a receiver
// sees the sender gone ("disconnected") once the queue is empty, the sender sees the receiver
// gone on its next push, and the receiver sees the stop end gone as a stop.
//
// Threads: each end belongs to one thread at a time; any two ends may be used at once.
// Ownership: the ends are movable, not copyable; the shared state lives as long as any end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace vorlan::manager {

using PathBatch = std::vector<std::string>;

inline constexpr size_t kBatchQueueCapacity = 4096;

enum class PushResult : uint8_t { kAccepted, kFull, kDisconnected };

struct BatchQueueState {
  explicit BatchQueueState(size_t max_batches) : capacity(max_batches) {}
  const size_t capacity;
  std::mutex mu;
  std::condition_variable ready;
  std::deque<PathBatch> batches;  // guarded by mu
  bool sender_alive = true;       // guarded by mu
  bool receiver_alive = true;     // guarded by mu
  bool stop_alive = true;         // guarded by mu
  bool stop_sent = false;         // guarded by mu
};

class BatchSender {
 public:
  explicit BatchSender(std::shared_ptr<BatchQueueState> state) : state_(std::move(state)) {}
  BatchSender(BatchSender&&) noexcept = default;
  BatchSender& operator=(BatchSender&&) noexcept = default;
  ~BatchSender();

  // Never waits: a full queue or a receiver gone drops the batch and says so.
  PushResult push(PathBatch batch);

 private:
  std::shared_ptr<BatchQueueState> state_;
};

class BatchReceiver {
 public:
  explicit BatchReceiver(std::shared_ptr<BatchQueueState> state) : state_(std::move(state)) {}
  BatchReceiver(BatchReceiver&&) noexcept = default;
  BatchReceiver& operator=(BatchReceiver&&) noexcept = default;
  ~BatchReceiver();

  struct Wake {
    enum class Kind : uint8_t { kBatches, kStop, kDisconnected };
    Kind kind;
    std::vector<PathBatch> batches;  // kBatches: 1 … max_batches, in send order
  };
  // Waits without time-out for a stop (a stop message, or the stop end gone: taken first),
  // batches (up to `max_batches` of those waiting), or the sender gone with nothing left.
  Wake wait(size_t max_batches);

 private:
  std::shared_ptr<BatchQueueState> state_;
};

class DrainStop {
 public:
  explicit DrainStop(std::shared_ptr<BatchQueueState> state) : state_(std::move(state)) {}
  DrainStop(DrainStop&&) noexcept = default;
  DrainStop& operator=(DrainStop&&) noexcept = default;
  ~DrainStop();

  // Sends the stop message without waiting; false when the receiver is gone or a stop message is
  // already waiting.
  bool send();

 private:
  std::shared_ptr<BatchQueueState> state_;
};

std::tuple<BatchSender, BatchReceiver, DrainStop> make_batch_queue(
    size_t capacity = kBatchQueueCapacity);

}  // namespace vorlan::manager
