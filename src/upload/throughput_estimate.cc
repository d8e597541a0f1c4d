/*
 * Keeps a running throughput figure and derives the pace of the next chunk from it.
 * chunk_rate_limit only reads the state; record_chunk_success advances it and must be given the
 * limit the chunk was really sent with, since that decides the path. Paced sends touch just the
 * counter, the send stamp and the probe flag, while unlimited ones reset the counter and may
 * supply a sample.
 */
#include "src/upload/throughput_estimate.h"

#include <cmath>
#include <limits>

namespace vorlan::upload {
namespace {

using std::chrono::seconds;

constexpr uint64_t kSampleMinBytes = 1'048'576;

// Whether `now` is at least `age` after `stamp`; a stamp in the future is recent.
bool older_than(ThroughputEstimate::WallTime now,
                const std::optional<ThroughputEstimate::WallTime>& stamp, seconds age) {
  return stamp && now >= *stamp && now - *stamp >= age;
}

double as_seconds(std::chrono::nanoseconds elapsed) {
  auto whole = std::chrono::duration_cast<seconds>(elapsed);
  return double(whole.count()) + double((elapsed - whole).count()) / 1e9;
}

// max and min of which a NaN operand gives the other one: std::fmax and std::fmin do that.
double ratio(double a, double b) { return std::fmax(a, b) / std::fmin(a, b); }

}  // namespace

uint64_t ThroughputEstimate::chunk_rate_limit(WallTime now) const {
  if (kind_ == EstimateKind::kNoEstimate) return 0;
  if (limited_count_ > 11) return 0;
  if (older_than(now, last_send_at_, seconds(3600))) return 0;
  if (older_than(now, last_unlimited_at_, seconds(7200))) return 0;
  if (probe_unlimited_) return 0;
  double product = rate_ * 0.15;
  uint64_t limit;
  // Written negated so that NaN lands here too; converting NaN or an out-of-range double to an
  // integer is undefined.
  if (!(product >= 0)) {
    limit = 0;
  } else if (product >= 18446744073709551616.0) {
    limit = std::numeric_limits<uint64_t>::max();
  } else {
    limit = uint64_t(product);
  }
  // 0 would mean unlimited: a rate of 5.24288 gives 0.786, truncated to 0, and must become 1.
  return limit == 0 ? 1 : limit;
}

void ThroughputEstimate::record_chunk_success(WallTime now, uint64_t length, uint64_t limit,
                                              std::chrono::nanoseconds elapsed) {
  double secs = as_seconds(elapsed);
  if (limit > 0) {
    if (limited_count_ < std::numeric_limits<uint32_t>::max()) ++limited_count_;
    last_send_at_ = now;
    // 78,643 bytes at a limit of 78,643 should take 1 s, so 2 s or more sets the probe.
    if (length > 0 && elapsed.count() > 0 && secs >= 2 * (double(length) / double(limit))) {
      probe_unlimited_ = true;
    }
    return;
  }
  // Must precede the stamp update below, which would make the last send look recent.
  if (older_than(now, last_send_at_, seconds(3600))) kind_ = EstimateKind::kNoEstimate;
  limited_count_ = 0;
  last_send_at_ = now;
  last_unlimited_at_ = now;
  if (length < kSampleMinBytes || elapsed.count() <= 0) {
    // Drops a waiting candidate but leaves the probe flag set, so the next chunk is still
    // unlimited.
    if (kind_ != EstimateKind::kNoEstimate) kind_ = EstimateKind::kEstimate;
    return;
  }
  probe_unlimited_ = false;
  double sample = double(length) / secs;
  if (kind_ == EstimateKind::kNoEstimate) {
    kind_ = EstimateKind::kEstimate;
    rate_ = sample;
    return;
  }
  const double r = rate_, c = candidate_;
  const bool was_candidate = kind_ == EstimateKind::kCandidate;
  kind_ = EstimateKind::kEstimate;
  if (was_candidate && ratio(sample, c) <= 1.25) {
    rate_ = sample;
    return;
  }
  rate_ = r + 0.3 * (sample - r);
  // Compares with the rate before smoothing: 786,432 against 524,288 is 1.5, but against the
  // smoothed 602,931.2 only 1.3.
  if (ratio(sample, r) >= 1.5) {
    kind_ = EstimateKind::kCandidate;
    candidate_ = sample;
    probe_unlimited_ = true;
  }
}

}  // namespace vorlan::upload
