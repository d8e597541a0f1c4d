/*
 * Routes samples to one process-wide recorder, and keeps them in memory for tests. counter() and
 * histogram() get a shared pointer from current() and call through it after the global mutex is
 * released, so a recorder needs its own locking, as TestRecorder has. ScopedTestRecorder swaps its
 * recorder in and out through set_recorder().
 */
#include "src/base/metrics.h"

#include <atomic>

namespace vorlan::base::metrics {
namespace {

struct Global {
  // Mirrors whether recorder is set, so that recording with none installed skips mu. Relaxed order
  // suffices because the pointer itself is read under mu.
  std::atomic<bool> installed{false};
  std::mutex mu;
  std::shared_ptr<Recorder> recorder;  // guarded by mu
};

// Never destroyed: threads may record while the process exits.
Global& global() {
  static Global* g = new Global;
  return *g;
}

std::shared_ptr<Recorder> current() {
  Global& g = global();
  if (!g.installed.load(std::memory_order_relaxed)) return nullptr;
  std::lock_guard lock(g.mu);
  return g.recorder;
}

}  // namespace

std::shared_ptr<Recorder> set_recorder(std::shared_ptr<Recorder> recorder) {
  Global& g = global();
  std::lock_guard lock(g.mu);
  // Stored before the swap, which leaves the previous recorder in the parameter.
  g.installed.store(recorder != nullptr, std::memory_order_relaxed);
  std::swap(g.recorder, recorder);
  return recorder;
}

void counter(std::string_view name, const Labels& labels, uint64_t amount) {
  // The copied pointer keeps the recorder alive through the call even if another thread replaces
  // it meanwhile.
  if (auto r = current()) r->increment_counter(name, labels, amount);
}

void histogram(std::string_view name, double value, const Labels& labels) {
  if (auto r = current()) r->record_histogram(name, labels, value);
}

void TestRecorder::increment_counter(std::string_view name, const Labels& labels, uint64_t amount) {
  std::lock_guard lock(mu_);
  records_.push_back(Record{.kind = Record::Kind::kCounter,
                            .name = std::string(name),
                            .labels = labels,
                            .value = static_cast<double>(amount)});
}

void TestRecorder::record_histogram(std::string_view name, const Labels& labels, double value) {
  std::lock_guard lock(mu_);
  records_.push_back(Record{.kind = Record::Kind::kHistogram,
                            .name = std::string(name),
                            .labels = labels,
                            .value = value});
}

std::vector<TestRecorder::Record> TestRecorder::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<double> TestRecorder::histogram_values(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<double> out;
  for (const Record& r : records_) {
    if (r.kind == Record::Kind::kHistogram && r.name == name) out.push_back(r.value);
  }
  return out;
}

uint64_t TestRecorder::counter_total(std::string_view name, const Labels& labels) const {
  std::lock_guard lock(mu_);
  uint64_t total = 0;
  for (const Record& r : records_) {
    if (r.kind == Record::Kind::kCounter && r.name == name && r.labels == labels) {
      // Amounts are held as doubles, which are exact up to 2^53.
      total += static_cast<uint64_t>(r.value);
    }
  }
  return total;
}

// recorder_ is declared first and so is built before set_recorder() takes it.
ScopedTestRecorder::ScopedTestRecorder()
    : recorder_(std::make_shared<TestRecorder>()), previous_(set_recorder(recorder_)) {}

// Nested guards must end in reverse order, since each puts back the recorder it found.
ScopedTestRecorder::~ScopedTestRecorder() { set_recorder(std::move(previous_)); }

}  // namespace vorlan::base::metrics
