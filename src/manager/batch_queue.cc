/*
 * Carries path batches between threads through one shared state, whose mutex guards the deque and
 * the flags. Only wait() sleeps. The sender and stop ends change the state under the lock and then
 * notify, so that wait() tests its conditions again.
 */
#include "src/manager/batch_queue.h"

namespace vorlan::manager {

BatchSender::~BatchSender() {
  // A moved-from end has no state and must not mark the live end gone.
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->sender_alive = false;
  }
  state_->ready.notify_all();
}

PushResult BatchSender::push(PathBatch batch) {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->receiver_alive) return PushResult::kDisconnected;
    if (state_->batches.size() >= state_->capacity) return PushResult::kFull;
    state_->batches.push_back(std::move(batch));
  }
  state_->ready.notify_all();
  return PushResult::kAccepted;
}

BatchReceiver::~BatchReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->receiver_alive = false;
  // Frees unread batches now, since other ends may keep the state alive; push() refuses new ones.
  state_->batches.clear();
}

BatchReceiver::Wake BatchReceiver::wait(size_t max_batches) {
  std::unique_lock lock(state_->mu);
  state_->ready.wait(lock, [&] {
    return state_->stop_sent || !state_->stop_alive || !state_->batches.empty() ||
           !state_->sender_alive;
  });
  // Tested before the batches, so a backlog cannot delay a stop. Clearing stop_sent lets send()
  // succeed again, while a destroyed stop end yields kStop on every later call.
  if (state_->stop_sent || !state_->stop_alive) {
    state_->stop_sent = false;
    return Wake{.kind = Wake::Kind::kStop, .batches = {}};
  }
  if (state_->batches.empty()) return Wake{.kind = Wake::Kind::kDisconnected, .batches = {}};
  Wake wake{.kind = Wake::Kind::kBatches, .batches = {}};
  // With 5 batches queued and max_batches 2, successive calls return 2, 2 and 1.
  while (!state_->batches.empty() && wake.batches.size() < max_batches) {
    wake.batches.push_back(std::move(state_->batches.front()));
    state_->batches.pop_front();
  }
  return wake;
}

DrainStop::~DrainStop() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->stop_alive = false;
  }
  state_->ready.notify_all();
}

bool DrainStop::send() {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->receiver_alive || state_->stop_sent) return false;
    state_->stop_sent = true;
  }
  state_->ready.notify_all();
  return true;
}

std::tuple<BatchSender, BatchReceiver, DrainStop> make_batch_queue(size_t capacity) {
  auto state = std::make_shared<BatchQueueState>(capacity);
  return {BatchSender(state), BatchReceiver(state), DrainStop(state)};
}

}  // namespace vorlan::manager
