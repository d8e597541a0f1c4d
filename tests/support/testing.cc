/*
 * Gives tests temporary directories, child processes, git commands, files, scoped environment
 * variables and loopback sockets. Git calls go through git_may_fail() to run(), which starts the
 * program with an environment rebuilt by isolated_env() and returns its exit status and output.
 * That environment points at one home directory per process, made on the first call. Setup errors
 * mostly throw, while a failing git command or socket is recorded as a test failure and the result
 * is still returned.
 */
#include "tests/support/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

extern char** environ;

namespace vorlan::testing {
namespace {

std::string tmp_root() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the templates would start at the root directory.
  return (t && *t) ? t : "/tmp";
}

// One isolated home per test process: git reads no configuration of the machine. It is removed
// when the process that made it exits (not when a forked child does).
class IsolatedHome {
 public:
  IsolatedHome() : owner_(::getpid()) {
    // mkdtemp replaces the six X characters in this string itself, so path_ holds the real name
    // afterwards.
    path_ = tmp_root() + "/vorlan-home-XXXXXX";
    if (!mkdtemp(path_.data())) throw std::runtime_error("mkdtemp failed");
  }
  ~IsolatedHome() {
    if (::getpid() != owner_) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  IsolatedHome(const IsolatedHome&) = delete;
  IsolatedHome& operator=(const IsolatedHome&) = delete;

  const std::string& path() const { return path_; }

 private:
  pid_t owner_;
  std::string path_;
};

const std::string& isolated_home() {
  static const IsolatedHome home;
  return home.path();
}

std::vector<std::string> isolated_env(const std::vector<std::string>& extra) {
  // These are prefixes: "GIT_" drops every git variable, such as a GIT_DIR set by a hook that runs
  // the tests, while the entries with "=" match one exact name.
  static const char* kDropped[] = {"HOME=", "XDG_CONFIG_HOME=", "GIT_", "LANG=", "LC_ALL="};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    bool drop = false;
    for (const char* d : kDropped) drop = drop || v.starts_with(d);
    if (!drop) env.emplace_back(v);
  }
  const std::string& home = isolated_home();
  env.push_back("HOME=" + home);
  env.push_back("XDG_CONFIG_HOME=" + home + "/.config");
  env.push_back("GIT_CONFIG_NOSYSTEM=1");
  env.push_back("GIT_CONFIG_GLOBAL=/dev/null");
  env.push_back("GIT_AUTHOR_NAME=Test");
  env.push_back("GIT_AUTHOR_EMAIL=test@example.com");
  env.push_back("GIT_COMMITTER_NAME=Test");
  env.push_back("GIT_COMMITTER_EMAIL=test@example.com");
  // Commit ids depend on names and dates, so fixing both gives the same id for the same content,
  // parents and message on each run.
  env.push_back("GIT_AUTHOR_DATE=1700000000 +0000");
  env.push_back("GIT_COMMITTER_DATE=1700000000 +0000");
  env.push_back("LC_ALL=C");
  for (const auto& x : extra) env.push_back(x);
  return env;
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = tmp_root() + "/vorlan-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable first: tests may leave read-only directories behind.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // chmod follows symbolic links, so links are skipped to leave their targets outside the tree
    // alone. The iterator opens a directory only when it is next advanced, so the new mode is in
    // place in time.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view rel) const {
  return path_ + "/" + std::string(rel);
}

// Starts argv[0], found through PATH, and returns when its output pipes have closed and it has
// exited. An empty cwd keeps the current directory. A non-zero exit is reported in the status, not
// thrown.
RunResult run(const std::vector<std::string>& argv, std::string_view input, const std::string& cwd,
              const std::vector<std::string>& extra_env) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 onto 0, 1
  // and 2 stay open. A child that inherited the write end of its own stdin would never see end of
  // file there.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> env = isolated_env(extra_env);
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawnp wants mutable char pointers, so they point into copies. Neither vector of strings
  // may change after its pointers are taken.
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid;
  // The error comes back as the return value, not in errno, so rc is what strerror is given below.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunResult r;
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // 127 is the status a shell gives for a command it cannot find.
    r.status = 127;
    r.err = fmt::format("spawn {} failed: {}", argv.at(0), std::strerror(rc));
    return r;
  }
  // Feed stdin and drain stdout/stderr together so that no pipe fills up.
  fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  // The stdin pipe is non-blocking, so a large input goes out in pieces. If 65536 of 100000 bytes
  // fit at first, written becomes 65536 and the other 34464 wait until poll reports room again.
  size_t written = 0;
  bool in_open = true;
  if (input.empty()) {
    ::close(in_pipe[1]);
    in_open = false;
  }
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open || in_open) {
    pollfd fds[3];
    int n = 0;
    // An index of -1 means the stream is not polled in this pass, since closed streams are left
    // out and the others move up in fds.
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) {
      fds[n] = {out_pipe[0], POLLIN, 0};
      out_i = n++;
    }
    if (err_open) {
      fds[n] = {err_pipe[0], POLLIN, 0};
      err_i = n++;
    }
    if (in_open) {
      fds[n] = {in_pipe[1], POLLOUT, 0};
      in_i = n++;
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int i, int fd, std::string& dst, bool& open) {
      // A pipe whose writer has gone may report POLLHUP without POLLIN. It must still be read,
      // because the read that returns 0 is what marks the stream closed and lets the loop end.
      if (i < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t k = ::read(fd, buf, sizeof buf);
      if (k > 0) {
        dst.append(buf, static_cast<size_t>(k));
      } else if (k == 0 || errno != EINTR) {
        open = false;
      }
    };
    drain(out_i, out_pipe[0], r.out, out_open);
    drain(err_i, err_pipe[0], r.err, err_open);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t k = ::write(in_pipe[1], input.data() + written, input.size() - written);
      if (k > 0) written += static_cast<size_t>(k);
      // EAGAIN and EINTR only mean trying again later. When all the input is written, the close is
      // what tells the child that its input has ended.
      if ((k < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        ::close(in_pipe[1]);
        in_open = false;
      }
    }
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // Follows the shell's convention for a child ended by a signal: SIGKILL, number 9, gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

RunResult git_may_fail(const std::string& cwd, const std::vector<std::string>& args,
                       std::string_view input, const std::vector<std::string>& extra_env) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, input, cwd, extra_env);
}

RunResult git(const std::string& cwd, const std::vector<std::string>& args, std::string_view input,
              const std::vector<std::string>& extra_env) {
  RunResult r = git_may_fail(cwd, args, input, extra_env);
  // ADD_FAILURE does not stop the test, so callers still receive the result; use git_may_fail
  // where a failure is expected.
  if (r.status != 0) {
    std::string joined;
    for (const auto& a : args) joined += " " + a;
    ADD_FAILURE() << "git" << joined << " failed with status " << r.status << ":\n" << r.err;
  }
  return r;
}

std::string git_hash_object(std::string_view body, std::string_view kind) {
  std::vector<std::string> args{"hash-object", "--stdin", "-t", std::string(kind)};
  // Git checks that other kinds are well formed, and --literally lets a test hash any bytes as
  // one. It goes in right after the subcommand.
  if (kind != "blob") args.insert(args.begin() + 1, "--literally");
  RunResult r = git("", args, body);
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

void make_dirs(const std::string& path) { std::filesystem::create_directories(path); }

void make_writable(const std::string& path) {
  // Adding the one bit keeps the rest of the mode, which matters for files git creates read-only.
  std::filesystem::permissions(path, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
}

void wait_for_the_next_second() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A call at 100.3 s sets next to 101 and sleeps until 101.01. The time is absolute, so a sleep
  // cut short by a signal resumes towards the same moment.
  const time_t next = now.tv_sec + 1;
  // The coarse clock lags the fine one by up to a tick: a waking too early waits that tick out.
  for (struct timespec coarse{};
       ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse) == 0 && coarse.tv_sec < next;) {
    const struct timespec at = {.tv_sec = next, .tv_nsec = 10'000'000};
    ::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr);
  }
}

void write_file(const std::string& path, std::string_view bytes) {
  auto parent = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent and needs no directory made.
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("write_file failed: " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("read_file failed: " + path);
  std::ostringstream ss;
  // Streaming an empty file sets the fail bit on ss, not on f, and str() still returns an empty
  // string, so empty files read correctly.
  ss << f.rdbuf();
  return ss.str();
}

std::string sha1dc_test_dir() { return VORLAN_SHA1DC_TEST_DIR; }
std::string fixtures_dir() { return VORLAN_FIXTURES_DIR; }

std::string random_bytes(size_t n, uint32_t seed) {
  // The standard fixes the output of mt19937, so a seed gives the same bytes everywhere; the cast
  // keeps the low 8 bits of each number.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Only the pointer to the name is kept, so that string must outlive the object. No value means the
// variable is unset for the duration. It changes the whole process's environment, so no other
// thread should be reading it meanwhile.
ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  // An empty old value is restored as empty, and a variable that did not exist is removed again.
  if (old_) {
    ::setenv(name_, old_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

LoopbackListener listen_on_loopback(int flags) {
  LoopbackListener out;
  // The flags are combined with the socket type, so they must be ones socket() takes there, such
  // as SOCK_NONBLOCK.
  out.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  EXPECT_GE(out.fd, 0) << std::strerror(errno);
  if (out.fd < 0) return out;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The port was left at 0, so bind lets the kernel pick a free one and getsockname then writes it
  // into address. Parallel tests therefore do not compete for a fixed port.
  if (::bind(out.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(out.fd, 8) != 0 ||
      ::getsockname(out.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "loopback listener: " << std::strerror(errno);
    ::close(out.fd);
    // A descriptor of -1 tells the caller that there is no listener.
    out.fd = -1;
    return out;
  }
  out.port = ntohs(address.sin_port);
  return out;
}

}  // namespace vorlan::testing
