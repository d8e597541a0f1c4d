// vorlan-bench frames VORLAN [N] [--echo]: starts the program VORLAN on pipes, as an editor does,
// and times N "ping" requests sent one at a time (each round trip: median and 99th percentile),
// then N pipelined (a writer thread sends them all while the main thread reads the answers;
// pings per second). With --echo the same driver runs against a child of this program that
// reads frames with the server's exact reads on one thread and writes each back: the floor that
// the pipes and the scheduler set.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/measure.h"
#include "src/base/endian.h"
#include "src/base/posix_io.h"
#include "src/server/frame.h"

namespace vorlan::bench {
namespace {

using Clock = std::chrono::steady_clock;

std::string ping_frame(uint64_t id) {
  std::string body = "{\"id\":" + std::to_string(id) + ",\"method\":\"ping\",\"params\":{}}";
  std::string frame(4, '\0');
  base::store_be32(frame.data(), static_cast<uint32_t>(body.size()));
  return frame + body;
}

[[noreturn]] void echo_child(int in, int out) {
  for (;;) {
    auto frame = server::read_request_frame(in);
    if (!frame || !*frame) _exit(frame ? 0 : 1);
    std::string whole(4, '\0');
    base::store_be32(whole.data(), static_cast<uint32_t>((*frame)->size()));
    whole += **frame;
    if (!base::write_all(out, whole)) _exit(1);
  }
}

struct Child {
  pid_t pid = -1;
  int to = -1;    // its standard input
  int from = -1;  // its standard output
};

Child start(const char* program, bool echo) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    if (echo) echo_child(0, 1);
    execl(program, program, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]), close(out[1]);
  return Child{pid, in[1], out[0]};
}

bool read_answer(int fd) {
  auto frame = server::read_request_frame(fd);
  return frame && *frame;
}

int finish(Child& child) {
  close(child.to);
  close(child.from);
  int status = 0;
  waitpid(child.pid, &status, 0);
  return status;
}

}  // namespace

int run_frames(int argc, char** argv) {
  if (argc < 1) {
    std::fputs("usage: vorlan-bench frames VORLAN [N] [--echo]\n", stderr);
    return 2;
  }
  const char* program = argv[0];
  size_t n = 20000;
  bool echo = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--echo") {
      echo = true;
    } else {
      n = std::strtoull(argv[i], nullptr, 10);
    }
  }
  signal(SIGPIPE, SIG_IGN);

  Child child = start(program, echo);
  std::vector<double> trips;
  trips.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string frame = ping_frame(i);
    const auto t0 = Clock::now();
    if (!base::write_all(child.to, frame) || !read_answer(child.from)) {
      std::fputs("frames: the child stopped answering\n", stderr);
      return 1;
    }
    trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  finish(child);

  child = start(program, echo);
  const auto t0 = Clock::now();
  std::thread writer([&] {
    for (size_t i = 0; i < n; ++i) {
      if (!base::write_all(child.to, ping_frame(i))) return;
    }
  });
  size_t answered = 0;
  while (answered < n && read_answer(child.from)) ++answered;
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  writer.join();
  finish(child);
  if (answered < n) {
    std::fputs("frames: the child stopped answering\n", stderr);
    return 1;
  }

  std::printf(
      "frames%s: %zu round trips: median %.1f us, p99 %.1f us; %zu pipelined: %.0f pings/s\n",
      echo ? " (echo)" : "", n, percentile(trips, 0.5), percentile(trips, 0.99), n,
      static_cast<double>(n) / seconds);
  return 0;
}

}  // namespace vorlan::bench
