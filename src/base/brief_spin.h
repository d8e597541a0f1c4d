// A short look before sleeping. spin_before_wait() checks a condition guarded by a mutex again
// and again for a bounded time, releasing the mutex in between, before its caller sleeps on a
// condition variable. An answer that is microseconds away (a reply to a small job, the next job
// a caller sends right after a reply) is then taken without a wake-up, which on machines whose
// idle cores sleep deeply (virtual machines among them) costs tens of microseconds, many times the
// work itself. The budget is small (kBriefSpin), so a thread that does go to sleep has spent no
// more than that first. On a single core the look is skipped: there the spinning thread would only
// hold up the thread it waits for.
//
// Threads: called by the waiting thread, holding `lock`; it holds `lock` again on return.
#pragma once

#include <chrono>
#include <mutex>

namespace vorlan::base {

inline constexpr std::chrono::microseconds kBriefSpin{50};

// Whether this process may run on more than one core (read once).
bool spinning_pays();

// Returns whether `ready()` became true within `budget` (at once when it already is); `ready` is
// evaluated with `lock` held.
template <typename Ready>
bool spin_before_wait(std::unique_lock<std::mutex>& lock, const Ready& ready,
                      std::chrono::nanoseconds budget = kBriefSpin) {
  if (ready()) return true;
  if (!spinning_pays()) return false;
  const auto until = std::chrono::steady_clock::now() + budget;
  do {
    lock.unlock();
    for (int i = 0; i < 16; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    lock.lock();
    if (ready()) return true;
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

}  // namespace vorlan::base
