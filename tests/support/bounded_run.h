// Runs work that a hostile input could make hang or swell in a child process with a deadline. A
// hang then fails the test at the deadline instead of stalling the whole run, and the child's
// peak resident size is measured apart from what the test program already holds.
//
// Thread-safety: call from a test's main thread while no other thread of the test runs (the work
// runs in a forked copy of the process).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace vorlan::testing {

struct BoundedRun {
  bool ended = false;   // the work returned before the deadline
  std::string outcome;  // what it returned; "exception: ..." when it threw
  // Bytes: the child's peak resident size above its size at the start. Under ThreadSanitizer,
  // whose shadow memory grows with the heap, the growth is reported divided by
  // kSanitizerMemoryFactor, so that one bound holds for every build. Under AddressSanitizer,
  // whose quarantine keeps hundreds of megabytes of freed blocks resident, it is not measured
  // and reads 0: the plain builds check the bounds.
  uint64_t peak_growth = 0;
};

#if defined(__SANITIZE_THREAD__)
inline constexpr uint64_t kSanitizerMemoryFactor = 4;
#else
inline constexpr uint64_t kSanitizerMemoryFactor = 1;
#endif

// The deadline only catches a hang. Sanitized builds run the same work several times slower, and
// more so on a loaded machine running tests side by side, so their deadline is this much longer.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr int kSanitizerDeadlineFactor = 5;
#else
inline constexpr int kSanitizerDeadlineFactor = 1;
#endif

// Runs `work` in a child; kills it once `deadline` (times kSanitizerDeadlineFactor) has passed.
BoundedRun run_bounded(const std::function<std::string()>& work,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20));

}  // namespace vorlan::testing
