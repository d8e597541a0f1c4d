/*
 * Moves changed paths from the watcher's queue to the engines of the codebases they belong to.
 * Each pass of run_drain waits for batches, merges their paths, routes them by root and then
 * reports the batches to DrainProgress, whose waiters learn from it that their changes have been
 * dealt with. When paths cannot be handed on, the affected codebases are asked for a full scan, so
 * a lost path costs time but not a missed change. DrainProgress is shared between threads and
 * guarded by its mutex; the routing works on one snapshot of the codebase map.
 */
#include "src/manager/drain.h"

#include <set>
#include <string_view>
#include <unordered_map>

#include "src/base/metrics.h"

namespace vorlan::manager {
namespace {

constexpr std::string_view kDrainPanicMetric = "codebase_snapshot.client.file_watcher.drain_panic";

// A path's components: "/" first for an absolute path, then the names; empty and "." components
// are not components.
std::vector<std::string_view> components(std::string_view path) {
  // The views point into the caller's string, which must outlive them. "/w//x/./y" gives "/", "w",
  // "x" and "y", while ".." is kept as a component because nothing is resolved here.
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.emplace_back("/");
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(at, end - at);
    if (!name.empty() && name != ".") out.push_back(name);
    at = end + 1;
  }
  return out;
}

// The components [from, to) as one key: "/" joins names, the root component stays "/".
std::string key(const std::vector<std::string_view>& parts, size_t from, size_t to) {
  // For "/", "w", "x" the range 0 to 3 gives "/w/x" and 2 to 3 gives "x"; an empty range gives an
  // empty key.
  std::string k;
  for (size_t i = from; i < to; ++i) {
    if (!k.empty() && k != "/") k += '/';
    k += parts[i];
  }
  return k;
}

void require_full_scan_for_all(const DrainSink& sink, const DrainCodebases& codebases) {
  for (size_t i = 0; i < codebases.size(); ++i) sink.require_full_scan(codebases.uuid(i));
}

void distribute(const std::vector<std::string>& paths, const DrainSink& sink,
                const std::string& storage_root) {
  // The snapshot is held for the whole call, because the indexes in the routed lists are only
  // meaningful for this version of the map.
  const std::shared_ptr<const DrainCodebases> codebases = sink.codebases();
  std::vector<std::vector<std::string>> routed =
      route_changed_paths(paths, *codebases, storage_root);
  for (size_t i = 0; i < routed.size(); ++i) {
    if (routed[i].empty()) continue;
    // The paths have been moved away by now, so a refused send cannot be repeated and the codebase
    // has to be scanned in full.
    if (!codebases->send_changed_paths(i, std::move(routed[i]))) {
      sink.require_full_scan(codebases->uuid(i));
    }
  }
}

}  // namespace

// Must run under the mutex. With 5 batches handled, waiters for 4 and 5 are moved out and one for
// 7 stays; an ended or paused drain releases them all.
std::vector<DrainProgress::Waiter> DrainProgress::take_released() {
  std::vector<Waiter> released;
  if (waiters_.empty()) return released;
  std::erase_if(waiters_, [&](Waiter& w) {
    if (!ended_ && !paused_ && batches_ < w.count) return false;
    released.push_back(std::move(w));
    return true;
  });
  return released;
}

void DrainProgress::notify_at_batches(uint64_t count, base::OneShotSender<std::monostate> done) {
  {
    // The test and the registration share one lock, so a batch finished in between cannot slip
    // past the new waiter.
    std::lock_guard lock(mu_);
    if (!ended_ && !paused_ && batches_ < count) {
      waiters_.push_back(Waiter{.count = count, .done = std::move(done)});
      return;
    }
  }
  (void)done.send(std::monostate());
}

void DrainProgress::add_batches(uint64_t count) {
  std::vector<Waiter> released;
  {
    std::lock_guard lock(mu_);
    batches_ += count;
    released = take_released();
  }
  changed_.notify_all();
  // Answered after the lock is released, so a receiver that wakes and calls back into this object
  // does not run into a held mutex.
  for (Waiter& w : released) (void)w.done.send(std::monostate());
}

// The condition variable is not notified, because the timed waits look only at the batch count and
// the end flag, neither of which changes here.
void DrainProgress::set_paused(bool paused) {
  std::vector<Waiter> released;
  {
    std::lock_guard lock(mu_);
    paused_ = paused;
    released = take_released();
  }
  for (Waiter& w : released) (void)w.done.send(std::monostate());
}

uint64_t DrainProgress::batches() const {
  std::lock_guard lock(mu_);
  return batches_;
}

// Returns whether the count was reached, also when the time runs out. The end of the loop alone
// does not satisfy it.
bool DrainProgress::wait_for_batches(uint64_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return batches_ >= count; });
}

void DrainProgress::mark_ended() {
  std::vector<Waiter> released;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    released = take_released();
  }
  changed_.notify_all();
  for (Waiter& w : released) (void)w.done.send(std::monostate());
}

bool DrainProgress::wait_ended(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return ended_; });
}

// Roots are indexed by their normalised key, so a path costs one lookup per ancestor however many
// codebases there are. With roots /w and /w/a, the path /w/a/f reaches both: the inner codebase
// gets "f" and the outer one "a/f". Codebases sharing a root each get their own copy.
std::vector<std::vector<std::string>> route_changed_paths(const std::vector<std::string>& paths,
                                                          const DrainCodebases& codebases,
                                                          const std::string& storage_root) {
  std::unordered_map<std::string, std::vector<size_t>> by_root;
  for (size_t i = 0; i < codebases.size(); ++i) {
    const std::vector<std::string_view> parts = components(codebases.root(i));
    by_root[key(parts, 0, parts.size())].push_back(i);
  }
  const std::vector<std::string_view> storage = components(storage_root);
  std::vector<std::vector<std::string>> routed(codebases.size());
  for (const std::string& path : paths) {
    const std::vector<std::string_view> parts = components(path);
    // Compared by whole components, so a storage root /s/data does not cover /s/database. An empty
    // storage root excludes nothing.
    if (!storage.empty() && parts.size() >= storage.size() &&
        std::equal(storage.begin(), storage.end(), parts.begin())) {
      continue;
    }
    // Prefixes are compared as text, so /w/../x would appear to lie under /w although it names a
    // place outside it.
    if (std::find(parts.begin(), parts.end(), "..") != parts.end()) continue;
    // Runs n from the full length down to 0; testing before the decrement keeps the unsigned
    // counter from wrapping.
    for (size_t n = parts.size() + 1; n-- > 0;) {
      auto found = by_root.find(key(parts, 0, n));
      if (found == by_root.end()) continue;
      // The root directory itself carries no file change (its files report their own), and an
      // engine stops reading a batch at a path it cannot take: an empty path would drop the rest.
      if (n == parts.size()) continue;
      const std::string relative = key(parts, n, parts.size());
      for (size_t i : found->second) routed[i].push_back(relative);
    }
  }
  return routed;
}

bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

void run_drain(BatchReceiver& receiver, const DrainSink& sink, const DrainOptions& options) {
  while (true) {
    if (options.before_wait) {
      // Set before the hook runs, so anyone waiting for a batch count is answered instead of
      // hanging while the hook blocks.
      if (options.progress) options.progress->set_paused(true);
      options.before_wait();
      if (options.progress) options.progress->set_paused(false);
    }
    BatchReceiver::Wake wake = receiver.wait(kMaxBatchesPerIteration);
    // A stop returns at once, without forwarding paths or asking for scans.
    if (wake.kind == BatchReceiver::Wake::Kind::kStop) return;
    // With the sender gone no further changes will be reported, so the codebases are marked for a
    // full scan before the loop ends.
    if (wake.kind == BatchReceiver::Wake::Kind::kDisconnected) {
      require_full_scan_for_all(sink, *sink.codebases());
      return;
    }
    // A path reported in several batches of this pass is forwarded once, and the set also puts the
    // paths in sorted order.
    std::set<std::string> collapsed;
    for (PathBatch& batch : wake.batches) {
      for (std::string& path : batch) collapsed.insert(std::move(path));
    }
    const std::vector<std::string> paths(collapsed.begin(), collapsed.end());
    // Relaxed order is enough because no other data is read on the strength of this flag. Without
    // a flag the budget counts as not exceeded.
    if (options.budget_exceeded && options.budget_exceeded->load(std::memory_order_relaxed)) {
      // Nothing is forwarded while over budget; the first pass after it rescans.
      require_full_scan_for_all(sink, *sink.codebases());
    } else {
      try {
        distribute(paths, sink, options.storage_root);
      } catch (...) {
        base::report_fault(base::current_thread_name(), std::current_exception());
        // The fault may have struck after some codebases were served, so all of them are asked for
        // a scan. Catching it here keeps the loop running for later batches.
        require_full_scan_for_all(sink, *sink.codebases());
        base::metrics::counter(kDrainPanicMetric);
      }
    }
    // Counted after the paths were sent or replaced by scan requests, and on the over-budget and
    // fault branches too, so a waiter is not left hanging by a pass that forwarded nothing.
    if (options.progress) options.progress->add_batches(wake.batches.size());
  }
}

base::NamedThread start_drain_thread(BatchReceiver receiver, std::shared_ptr<const DrainSink> sink,
                                     DrainOptions options) {
  auto owned = std::make_shared<BatchReceiver>(std::move(receiver));
  return base::NamedThread("file-watcher-drain",
                           [owned, sink = std::move(sink), options = std::move(options)]() mutable {
                             // Locals are destroyed in reverse order: the trace guard goes first,
                             // then the receiver, and this marker last. As a destructor it also
                             // runs when the loop is left by an exception.
                             struct MarkEnded {
                               const DrainOptions& options;
                               ~MarkEnded() {
                                 if (options.progress) options.progress->mark_ended();
                               }
                             } mark{options};
                             // Released before the end is marked, however the loop ends: once
                             // ended, the watcher's pushes find the queue disconnected.
                             const std::shared_ptr<BatchReceiver> taken = std::move(owned);
                             base::trace::DefaultGuard current(options.dispatch);
                             run_drain(*taken, *sink, options);
                           });
}

}  // namespace vorlan::manager
