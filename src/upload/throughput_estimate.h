// ThroughputEstimate decides, for each packfile chunk, whether it goes out at full speed or paced
// to 15 % of the measured throughput, and learns from every successful chunk: a full-speed send
// of at least 1 MiB is a sample (length / elapsed time) that is smoothed into the rate, or held
// as a candidate when it is 1.5 times off and confirmed by a next sample within 1.25 times of it.
// Full speed comes back when there is no estimate, after 12 paced sends in a row, an hour after
// the last send, two hours after the last full-speed send, and whenever a paced send took twice
// its expected time, a chunk ran out of time or a new candidate waits.
//
// A value type: the caller passes the wall clock ("now", for the stamps) and the monotonic
// elapsed time of a send. A stamp later than now (the clock went back) counts as recent.
// Threads: not thread-safe; the client keeps it behind a lock held for one call at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vorlan::upload {

enum class EstimateKind : uint8_t { kEstimate = 0, kCandidate = 1, kNoEstimate = 2 };

class ThroughputEstimate {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  // The limit for the next chunk in bytes per second; 0 is unlimited. Changes nothing.
  uint64_t chunk_rate_limit(WallTime now) const;

  // A chunk of `length` bytes sent with `limit` (0: unlimited) succeeded in `elapsed`.
  void record_chunk_success(WallTime now, uint64_t length, uint64_t limit,
                            std::chrono::nanoseconds elapsed);

  // The next chunk goes out unlimited (a chunk call ran out of time).
  void request_probe() { probe_unlimited_ = true; }

  EstimateKind kind() const { return kind_; }
  double rate() const { return rate_; }
  double candidate() const { return candidate_; }
  uint32_t limited_count() const { return limited_count_; }
  bool probe_unlimited() const { return probe_unlimited_; }
  std::optional<WallTime> last_send_at() const { return last_send_at_; }
  std::optional<WallTime> last_unlimited_at() const { return last_unlimited_at_; }

  friend bool operator==(const ThroughputEstimate&, const ThroughputEstimate&) = default;

 private:
  EstimateKind kind_ = EstimateKind::kNoEstimate;
  double candidate_ = 0;
  double rate_ = 0;
  std::optional<WallTime> last_send_at_;
  std::optional<WallTime> last_unlimited_at_;
  uint32_t limited_count_ = 0;
  bool probe_unlimited_ = false;
};

}  // namespace vorlan::upload
