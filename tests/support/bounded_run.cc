/*
 * Forks a copy of the test process to run the work and reads its report back over a pipe. The
 * report is the memory growth as eight raw bytes, then the outcome text up to end of file. The
 * parent polls the pipe until it closes or the deadline passes, then reaps the child, so no call
 * that forked returns with a zombie left behind.
 */
#include "tests/support/bounded_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

namespace vorlan::testing {
namespace {

uint64_t resident_bytes() {
  unsigned long size = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
  std::fclose(f);
  return uint64_t{resident} * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

void write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

[[noreturn]] void run_child(int out, const std::function<std::string()>& work) {
  // Forget the peak inherited from the parent: only what the work adds counts.
  if (int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC); fd >= 0) {
    (void)!::write(fd, "5", 1);
    ::close(fd);
  }
  const uint64_t start = resident_bytes();
  std::string outcome;
  try {
    outcome = work();
  } catch (const std::exception& e) {
    outcome = std::string("exception: ") + e.what();
  } catch (...) {
    outcome = "exception";
  }
  // ru_maxrss is in KiB on Linux, hence the factor of 1024 to match the bytes in start.
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  const uint64_t peak = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
  // The two figures come from different kernel counters, so the peak can read below the start;
  // clamping to 0 keeps the unsigned subtraction from wrapping.
  uint64_t growth = peak > start ? peak - start : 0;
#if defined(__SANITIZE_ADDRESS__)
  growth = 0;  // not measured: see BoundedRun::peak_growth
#else
  growth /= kSanitizerMemoryFactor;
#endif
  write_all(out, &growth, sizeof growth);
  write_all(out, outcome.data(), outcome.size());
  ::_exit(0);
}

}  // namespace

BoundedRun run_bounded(const std::function<std::string()>& work,
                       std::chrono::milliseconds deadline) {
  BoundedRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    run.outcome = "pipe failed";
    return run;
  }
  // Output still buffered here would be copied into the child and could be written twice if the
  // work flushes.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    run_child(fds[1], work);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    run.outcome = "fork failed";
    return run;
  }
  // The child's report arrives on the pipe; its end (the child exiting) is the event waited on.
  std::string report;
  const auto until = std::chrono::steady_clock::now() + deadline * kSanitizerDeadlineFactor;
  bool closed = false;
  // The time left is worked out afresh on each pass, so signals and partial reads never extend the
  // deadline. End of file needs every write end closed, which is why the parent gave up its own
  // first.
  while (!closed) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p = {fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed = true;
    } else {
      report.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fds[0]);
  if (!closed) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!closed) {
    run.outcome = "did not end before the deadline";
    return run;
  }
  // A child that crashes also closes the pipe, but with a short report or a signal status. A
  // report of 10 bytes is 8 of growth and a two-character outcome.
  if (!WIFEXITED(status) || report.size() < sizeof run.peak_growth) {
    run.outcome = "the child died";
    return run;
  }
  run.ended = true;
  std::memcpy(&run.peak_growth, report.data(), sizeof run.peak_growth);
  run.outcome = report.substr(sizeof run.peak_growth);
  return run;
}

}  // namespace vorlan::testing
