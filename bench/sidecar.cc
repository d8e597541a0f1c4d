// vorlan-bench sidecar VORLAN TREE [N] [--kind K] [--changes FILE [--change-runs R]]
//   [--idle SECONDS] [--backend URL] [--state DIR] [--watch-mark SHADOW_DIR]: starts the program
// VORLAN as an editor would, with a scratch snapshots base and UUID state file (with --state,
// those in DIR, kept for the next run), and times whole request round trips on its frames:
// "initialize"; "apply_codebase_specs" of TREE as kind K (default 0; the engine's start-up pass);
// the first "snapshot" (a full scan, since a new codebase requires one); then N (default 50)
// no-change snapshots, N "get_state" and N "ping", each as median and p99. With --changes, R times
// (default 5) a line is appended to each file FILE lists (paths relative to TREE), then one
// "snapshot" is timed (median and each run). With --idle, the program's CPU time (all its threads,
// from their scheduler statistics) over SECONDS without an edit, then its resident and peak
// resident size. With --backend, "initialize" names URL and a "flush_pending_uploads" of the
// codebase's snapshots is timed last. With --watch-mark SHADOW_DIR, whether the known-packs record
// of that shadow repository held the "check" line at any time from the start to the answer to
// "shutdown" (check_mark=1). Prints one line; exits non-zero when an answer is not "ok".
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorlan::bench {
namespace {

using Clock = std::chrono::steady_clock;

class Program {
 public:
  explicit Program(const std::string& path) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Program() {
    close(to_);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(from_);
  }

  pid_t pid() const { return pid_; }

  // One request and its answer; nothing when the program's output ended.
  std::optional<nlohmann::json> call(uint64_t id, const std::string& method,
                                     const nlohmann::json& params) {
    const std::string body =
        nlohmann::json{{"id", id}, {"method", method}, {"params", params}}.dump();
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(body.size() >> (24 - 8 * i));
    frame += body;
    if (!write_all(frame)) return std::nullopt;
    std::string prefix, answer;
    if (!read_exact(4, prefix)) return std::nullopt;
    size_t n = 0;
    for (unsigned char c : prefix) n = n << 8 | c;
    if (!read_exact(n, answer)) return std::nullopt;
    return nlohmann::json::parse(answer, nullptr, false);
  }

 private:
  bool write_all(const std::string& data) {
    for (size_t done = 0; done < data.size();) {
      ssize_t n = write(to_, data.data() + done, data.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool read_exact(size_t n, std::string& out) {
    out.resize(n);
    for (size_t done = 0; done < n;) {
      ssize_t got = read(from_, out.data() + done, n - done);
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

// Nanoseconds on a CPU of every thread of `pid` (first field of each thread's schedstat).
uint64_t cpu_ns(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  uint64_t total = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/schedstat");
    uint64_t ns = 0;
    if (f >> ns) total += ns;
  }
  closedir(d);
  return total;
}

// A "VmRSS"-like line of /proc/PID/status, in KiB.
long status_kib(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key) + 1);
  }
  return -1;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Notes whether the known-packs record of a shadow repository ever holds the "check" line: read
// at the start, and again at each change of the repository's folder (the record is appended to,
// or written anew and renamed over) until stop().
class MarkWatch {
 public:
  explicit MarkWatch(const std::string& shadow_dir)
      : record_(shadow_dir + "/known-packs"), fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ < 0 ||
        inotify_add_watch(fd_, shadow_dir.c_str(), IN_MODIFY | IN_MOVED_TO | IN_CREATE) < 0) {
      std::perror("vorlan-bench sidecar: inotify");
      std::exit(1);
    }
    look();
    thread_ = std::thread([this] {
      char events[4096];
      while (!stop_) {
        pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
        if (poll(&ready, 1, 20) <= 0) continue;  // the timeout only lets stop() be seen
        while (read(fd_, events, sizeof events) > 0) {
        }
        look();
      }
    });
  }
  ~MarkWatch() {
    if (thread_.joinable()) stop();
    close(fd_);
  }
  bool stop() {
    stop_ = true;
    thread_.join();
    look();
    return seen_;
  }

 private:
  void look() {
    std::ifstream f(record_);
    for (std::string line; std::getline(f, line);) {
      if (line == "check") seen_ = true;
    }
  }

  std::string record_;
  int fd_;
  std::atomic<bool> stop_{false}, seen_{false};
  std::thread thread_;
};

struct Figures {
  double median = 0, p99 = 0;
};

Figures figures(std::vector<double> v) {
  std::ranges::sort(v);
  if (v.empty()) return {};
  const size_t p99 = std::min(v.size() - 1, (v.size() * 99 + 99) / 100 - 1);
  return {v[v.size() / 2], v[p99]};
}

}  // namespace

int run_sidecar(int argc, char** argv) {
  std::vector<std::string> positional;
  int kind = 0, change_runs = 5, idle_seconds = 0;
  std::string changes_file, backend, state_dir, watch_dir;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--kind" && has_value) {
      kind = std::atoi(argv[++i]);
    } else if (a == "--changes" && has_value) {
      changes_file = argv[++i];
    } else if (a == "--change-runs" && has_value) {
      change_runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--idle" && has_value) {
      idle_seconds = std::max(0, std::atoi(argv[++i]));
    } else if (a == "--backend" && has_value) {
      backend = argv[++i];
    } else if (a == "--state" && has_value) {
      state_dir = argv[++i];
    } else if (a == "--watch-mark" && has_value) {
      watch_dir = argv[++i];
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() < 2) {
    std::fputs(
        "usage: vorlan-bench sidecar VORLAN TREE [N] [--kind K] [--changes FILE [--change-runs R]] "
        "[--idle SECONDS] [--backend URL] [--state DIR] [--watch-mark SHADOW_DIR]\n",
        stderr);
    return 2;
  }
  const std::string program = positional[0], tree = positional[1];
  const int n = positional.size() > 2 ? std::max(1, std::atoi(positional[2].c_str())) : 50;
  std::vector<std::string> changed;
  if (!changes_file.empty()) {
    std::ifstream f(changes_file);
    for (std::string line; std::getline(f, line);) {
      if (!line.empty()) changed.push_back(tree + "/" + line);
    }
  }
  char scratch_template[] = "/tmp/vorlan-bench-sidecar-XXXXXX";
  const char* scratch = state_dir.empty() ? mkdtemp(scratch_template) : state_dir.c_str();
  if (scratch == nullptr) return 1;
  const std::string base = std::string(scratch) + "/snapshots";
  const std::string state = std::string(scratch) + "/state/uuids.json";
  signal(SIGPIPE, SIG_IGN);

  int status = 0;
  {
    std::optional<MarkWatch> watch;
    if (!watch_dir.empty()) watch.emplace(watch_dir);
    Program p(program);
    uint64_t id = 0;
    auto call = [&](const std::string& method, const nlohmann::json& params) {
      auto answer = p.call(++id, method, params);
      if (!answer || !answer->is_object() || answer->value("ok", false) != true) {
        std::fprintf(stderr, "vorlan-bench sidecar: %s answered %s\n", method.c_str(),
                     answer ? answer->dump().c_str() : "nothing");
        std::exit(1);
      }
    };
    auto timed = [&](const std::string& method, const nlohmann::json& params) {
      const auto start = Clock::now();
      call(method, params);
      return ms_since(start);
    };
    nlohmann::json init = {{"authId", "bench"},
                           {"codebaseUuidStatePath", state},
                           {"snapshotsBaseDir", base},
                           {"environment", 1}};
    if (!backend.empty()) init["backendUrl"] = backend;
    const double init_ms = timed("initialize", init);
    const double apply_ms =
        timed("apply_codebase_specs", {{"codebases", nlohmann::json::array({{tree, kind}})}});
    const nlohmann::json manual = {{"reason", {{"type", "MANUAL"}}}};
    const double first_ms = timed("snapshot", manual);
    std::vector<double> snapshots, states, pings, changed_ms;
    for (int i = 0; i < n; ++i) snapshots.push_back(timed("snapshot", manual));
    for (int i = 0; i < n; ++i) states.push_back(timed("get_state", nlohmann::json::object()));
    for (int i = 0; i < n; ++i) pings.push_back(timed("ping", nlohmann::json::object()));
    std::string extra;
    char buf[256];
    if (!changed.empty()) {
      for (int r = 0; r < change_runs; ++r) {
        for (const std::string& path : changed) {
          std::ofstream(path, std::ios::app) << "/* sidecar pass " << r << " */\n";
        }
        changed_ms.push_back(timed("snapshot", manual));
      }
      std::ostringstream each;
      for (double v : changed_ms) each << (each.tellp() > 0 ? "," : "") << v;
      std::snprintf(buf, sizeof buf, " changed_files=%zu changed_snapshot_median_ms=%.1f",
                    changed.size(), figures(changed_ms).median);
      extra += buf + std::string(" changed_snapshot_ms=") + each.str();
    }
    if (idle_seconds > 0) {
      const uint64_t before = cpu_ns(p.pid());
      std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
      const uint64_t after = cpu_ns(p.pid());
      std::snprintf(buf, sizeof buf, " idle_s=%d idle_cpu_ms=%.2f rss_kib=%ld hwm_kib=%ld",
                    idle_seconds, static_cast<double>(after - before) / 1e6,
                    status_kib(p.pid(), "VmRSS:"), status_kib(p.pid(), "VmHWM:"));
      extra += buf;
    }
    if (!backend.empty()) {
      const nlohmann::json credentials = {{"authToken", "bench"},
                                          {"requestHeaders", {{"x-bench", "1"}}}};
      std::snprintf(buf, sizeof buf, " flush_ms=%.1f", timed("flush_pending_uploads", credentials));
      extra += buf;
    }
    call("shutdown", nlohmann::json::object());
    if (watch) extra += watch->stop() ? " check_mark=1" : " check_mark=0";
    const Figures s = figures(snapshots), g = figures(states), q = figures(pings);
    std::printf(
        "sidecar init_ms=%.1f apply_ms=%.1f first_snapshot_ms=%.1f "
        "nochange_snapshot_median_ms=%.2f nochange_snapshot_p99_ms=%.2f "
        "get_state_median_ms=%.3f get_state_p99_ms=%.3f ping_median_ms=%.3f ping_p99_ms=%.3f "
        "n=%d%s\n",
        init_ms, apply_ms, first_ms, s.median, s.p99, g.median, g.p99, q.median, q.p99, n,
        extra.c_str());
  }
  if (state_dir.empty()) {
    const std::string remove = "rm -rf '" + std::string(scratch) + "'";
    status = std::system(remove.c_str()) == 0 ? 0 : 1;
  }
  return status;
}

}  // namespace vorlan::bench
