// The metrics facade: code records counters and histograms by name (with optional labels), and
// whatever recorder is installed receives them. The program installs none, so recording costs a
// relaxed load and nothing more; tests install a TestRecorder and read back what was recorded.
//
// Names are dotted and lower case under "codebase_snapshot.client.". A counter adds an unsigned
// amount; a histogram takes one sample (durations in milliseconds, counts, ratios).
//
// Threads: recording is safe from any thread. The installed recorder is global and shared; it
// must be safe to call from several threads at once. The facade's global is never destroyed, so a
// thread still recording while the process exits touches nothing that is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlan::base::metrics {

struct Label {
  std::string key;
  std::string value;
  friend bool operator==(const Label&, const Label&) = default;
};
using Labels = std::vector<Label>;

class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void increment_counter(std::string_view name, const Labels& labels, uint64_t amount) = 0;
  virtual void record_histogram(std::string_view name, const Labels& labels, double value) = 0;
};

// Installs `recorder` for the whole process (null: none) and returns the one it replaces.
std::shared_ptr<Recorder> set_recorder(std::shared_ptr<Recorder> recorder);

void counter(std::string_view name, const Labels& labels = {}, uint64_t amount = 1);
void histogram(std::string_view name, double value, const Labels& labels = {});

// A recorder that keeps everything, in order, for tests to read.
class TestRecorder : public Recorder {
 public:
  struct Record {
    enum class Kind : uint8_t { kCounter, kHistogram };
    Kind kind;
    std::string name;
    Labels labels;
    double value;  // the counter's amount, or the histogram's sample
  };

  void increment_counter(std::string_view name, const Labels& labels, uint64_t amount) override;
  void record_histogram(std::string_view name, const Labels& labels, double value) override;

  std::vector<Record> records() const;
  // The samples of histogram `name`, in order.
  std::vector<double> histogram_values(std::string_view name) const;
  // The sum of counter `name` over records whose labels are exactly `labels`.
  uint64_t counter_total(std::string_view name, const Labels& labels = {}) const;

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;  // guarded by mu_
};

// Installs a TestRecorder for the life of the guard, then puts the previous recorder back.
class ScopedTestRecorder {
 public:
  ScopedTestRecorder();
  ~ScopedTestRecorder();
  ScopedTestRecorder(const ScopedTestRecorder&) = delete;
  ScopedTestRecorder& operator=(const ScopedTestRecorder&) = delete;
  TestRecorder& operator*() const { return *recorder_; }
  TestRecorder* operator->() const { return recorder_.get(); }

 private:
  std::shared_ptr<TestRecorder> recorder_;
  std::shared_ptr<Recorder> previous_;
};

}  // namespace vorlan::base::metrics
