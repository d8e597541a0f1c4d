// vorlan-bench sidecar VORLAN TREE [N]: starts the program VORLAN as an editor would, with a
// scratch snapshots base and UUID state file, and times whole request round trips on its frames:
// "initialize"; "apply_codebase_specs" of TREE (the engine's start-up pass); the first "snapshot"
// (a full scan, since a new codebase requires one); then N (default 50) no-change snapshots, N
// "get_state" and N "ping", each as median and p99. Prints one line; exits non-zero when an
// answer is not "ok".
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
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

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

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
  if (argc < 2) {
    std::fputs("usage: vorlan-bench sidecar VORLAN TREE [N]\n", stderr);
    return 2;
  }
  const std::string program = argv[0], tree = argv[1];
  const int n = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
  char scratch_template[] = "/tmp/vorlan-bench-sidecar-XXXXXX";
  const char* scratch = mkdtemp(scratch_template);
  if (scratch == nullptr) return 1;
  const std::string base = std::string(scratch) + "/snapshots";
  const std::string state = std::string(scratch) + "/state/uuids.json";
  signal(SIGPIPE, SIG_IGN);

  int status = 0;
  {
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
    call("initialize", {{"authId", "bench"},
                        {"codebaseUuidStatePath", state},
                        {"snapshotsBaseDir", base},
                        {"environment", 1}});
    const double apply_ms =
        timed("apply_codebase_specs", {{"codebases", nlohmann::json::array({{tree, 0}})}});
    const nlohmann::json manual = {{"reason", {{"type", "MANUAL"}}}};
    const double first_ms = timed("snapshot", manual);
    std::vector<double> snapshots, states, pings;
    for (int i = 0; i < n; ++i) snapshots.push_back(timed("snapshot", manual));
    for (int i = 0; i < n; ++i) states.push_back(timed("get_state", nlohmann::json::object()));
    for (int i = 0; i < n; ++i) pings.push_back(timed("ping", nlohmann::json::object()));
    call("shutdown", nlohmann::json::object());
    const Figures s = figures(snapshots), g = figures(states), q = figures(pings);
    std::printf(
        "sidecar apply_ms=%.1f first_snapshot_ms=%.1f nochange_snapshot_median_ms=%.2f "
        "nochange_snapshot_p99_ms=%.2f get_state_median_ms=%.3f get_state_p99_ms=%.3f "
        "ping_median_ms=%.3f ping_p99_ms=%.3f n=%d\n",
        apply_ms, first_ms, s.median, s.p99, g.median, g.p99, q.median, q.p99, n);
  }
  const std::string remove = "rm -rf '" + std::string(scratch) + "'";
  status = std::system(remove.c_str()) == 0 ? 0 : 1;
  return status;
}

}  // namespace vorlan::bench
