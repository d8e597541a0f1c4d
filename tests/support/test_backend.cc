/*
 * Starts the server script as a child process and learns its ports and CA file from one line of
 * JSON on its stdout. After that, tests steer the server through plain HTTP requests under
 * /control, which all pass through control(). Failures are recorded as test failures rather than
 * thrown, so callers get an empty or partial answer and go on. The destructor ends the child and
 * reaps it.
 */
#include "tests/support/test_backend.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace vorlan::testing {
namespace {

// Reads one line from `fd`, waiting at most `timeout_ms` for each piece.
std::string read_line(int fd, int timeout_ms) {
  std::string line;
  char c;
  while (true) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, timeout_ms) <= 0) return line;
    // Reading byte by byte leaves anything after the newline in the pipe. On a timeout, an error
    // or end of file the caller gets the part read so far.
    ssize_t n = read(fd, &c, 1);
    if (n <= 0 || c == '\n') return line;
    line += c;
  }
}

// libcurl takes any return value other than the number of bytes offered as an error and aborts the
// transfer.
size_t append_to_string(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

std::string source_dir() { return VORLAN_SOURCE_ROOT; }

TestBackend& TestBackend::shared() {
  static TestBackend backend;
  return backend;
}

TestBackend::TestBackend(bool sink) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "test backend: pipe failed";
    return;
  }
  std::string script = source_dir() + "/tests/backend/start.sh";
  pid_t pid = fork();
  if (pid == 0) {
    // The server ends with this process, even when a test crashes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(out[1], STDOUT_FILENO);
    // Without sink the fourth entry is null and ends the list early, so the script sees one
    // argument only.
    const char* argv[] = {"bash", script.c_str(), dir_.path().c_str(), sink ? "--sink" : nullptr,
                          nullptr};
    execvp("bash", const_cast<char* const*>(argv));
    // If bash cannot be run, the child's exit closes the pipe, and the parent reads an empty line
    // that fails the check below.
    _exit(127);
  }
  // While the parent held this end open, the child's death would not show as end of file and
  // read_line would wait out its full timeout.
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    ADD_FAILURE() << "test backend: fork failed";
    return;
  }
  pid_ = pid;
  std::string line = read_line(out[0], 60'000);
  close(out[0]);
  // With exceptions off, bad JSON gives a discarded value, for which is_object() is false.
  nlohmann::json ready = nlohmann::json::parse(line, nullptr, false);
  if (!ready.is_object() || !ready.contains("http") || !ready.contains("https")) {
    ADD_FAILURE() << "test backend did not start (" << script << "): \"" << line << "\"";
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    // Marks the backend as not running and keeps the destructor from signalling a pid that has
    // been reaped and may be reused.
    pid_ = -1;
    return;
  }
  http_port_ = ready["http"].get<int>();
  https_port_ = ready["https"].get<int>();
  ca_file_ = ready["ca"].get<std::string>();
  setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
}

TestBackend::~TestBackend() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string TestBackend::http_url() const {
  return "http://127.0.0.1:" + std::to_string(http_port_);
}

std::string TestBackend::https_url() const {
  return "https://localhost:" + std::to_string(https_port_);
}

std::string TestBackend::control(const std::string& method, const std::string& path,
                                 const std::string& body) {
  std::string answer;
  CURL* curl = curl_easy_init();
  std::string url = http_url() + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Longer than the 20 s the server may hold a waiting request, so such a wait ends with an answer
  // and not a client timeout.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append_to_string);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  if (method == "POST") {
    // libcurl keeps the pointer without copying the body, which stays alive because the transfer
    // finishes within this call.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(body.size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  EXPECT_EQ(rc, CURLE_OK) << "test backend control " << path << ": " << curl_easy_strerror(rc);
  return answer;
}

void TestBackend::reset() { control("POST", "/control/reset", "{}"); }

void TestBackend::add_rule(std::string_view method, const nlohmann::json& rule, int times) {
  nlohmann::json body = {{"method", method}, {"rule", rule}};
  // Leaving "times" out is how a rule for every call is sent.
  if (times > 0) body["times"] = times;
  control("POST", "/control/rules", body.dump());
}

void TestBackend::open_upload(std::string_view upload_id) {
  control("POST", "/control/uploads", nlohmann::json({{"uploadId", upload_id}}).dump());
}

bool TestBackend::wait_inflight(std::string_view method) {
  std::string text = control("GET", "/control/inflight?method=" + std::string(method), "");
  return text != "0";
}

nlohmann::json TestBackend::calls(size_t at_least) {
  std::string text = control("GET", "/control/calls?count=" + std::to_string(at_least), "");
  nlohmann::json calls = nlohmann::json::parse(text, nullptr, false);
  if (!calls.is_array()) {
    ADD_FAILURE() << "test backend: calls are no list: " << text;
    // An empty array lets the caller still index by size or iterate after the failure.
    return nlohmann::json::array();
  }
  EXPECT_GE(calls.size(), at_least) << "test backend: the calls did not all arrive";
  return calls;
}

}  // namespace vorlan::testing
