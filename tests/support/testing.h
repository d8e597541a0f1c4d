// Helpers shared by the tests: scratch directories, small file helpers, and running programs
// (real `git` above all) with an isolated environment: HOME, XDG_CONFIG_HOME and git's system
// and global configuration never come from the machine running the tests.
//
// Thread-safety: every function may be called from any thread; TempDir is owned by one test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlan::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel.
  std::string operator/(std::string_view rel) const;

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up in PATH) with `input` on its standard input, in `cwd` (empty: the
// current directory), with the isolated environment plus `extra_env` ("NAME=value").
RunResult run(const std::vector<std::string>& argv, std::string_view input = {},
              const std::string& cwd = {}, const std::vector<std::string>& extra_env = {});

// Runs `git` with `args` in `cwd` under the isolated environment; fails the current test (and
// returns the result anyway) when git exits with a non-zero status.
RunResult git(const std::string& cwd, const std::vector<std::string>& args,
              std::string_view input = {}, const std::vector<std::string>& extra_env = {});
// Like git(), but a non-zero exit status is not a test failure.
RunResult git_may_fail(const std::string& cwd, const std::vector<std::string>& args,
                       std::string_view input = {}, const std::vector<std::string>& extra_env = {});

// `git hash-object --stdin` of `body` (as `kind`, with --literally for non-blobs).
std::string git_hash_object(std::string_view body, std::string_view kind = "blob");

// Writes `bytes` to `path`, creating missing parent directories.
void write_file(const std::string& path, std::string_view bytes);
std::string read_file(const std::string& path);
void make_dirs(const std::string& path);
// Lets the owner write `path`. Git writes its packs and their indexes read-only, which binds
// every user but root: a test that damages or cuts one calls this first.
void make_writable(const std::string& path);

// Waits for the coarse real-time clock, from which a snapshot pass takes the second it began, to
// reach the second after the one the real-time clock reads now: every file time stamped before
// the call then lies in an earlier second than any pass begun after it. Setting a file's times
// stamps its status-change time, which no call can date back. Blocks for at most a second.
void wait_for_the_next_second();

// `n` bytes drawn from a Mersenne Twister seeded with `seed`: the same bytes on every run.
std::string random_bytes(size_t n, uint32_t seed);

// Folder of the SHA-1 collision test vectors (shattered-1.pdf, ...).
std::string sha1dc_test_dir();
// Folder of the repository's test fixtures.
std::string fixtures_dir();

// Sets (or, with nullopt, unsets) one environment variable for the life of the object. Tests run
// one at a time and start no threads before this: nothing else reads the environment meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A TCP socket listening on 127.0.0.1 at a port the kernel picked, for tests that play a peer
// by hand: its descriptor (SOCK_CLOEXEC, plus `flags` such as SOCK_NONBLOCK; the caller closes
// it) and the port. Fails the test and returns -1 when the socket cannot be made.
struct LoopbackListener {
  int fd = -1;
  uint16_t port = 0;
};
LoopbackListener listen_on_loopback(int flags = 0);

}  // namespace vorlan::testing
