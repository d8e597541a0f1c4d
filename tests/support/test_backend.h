// TestBackend runs the loopback codebase snapshot service of tests/backend for one test process:
// a Node.js server with a plain HTTP/1.1 port and a TLS port (HTTP/2 or HTTP/1.1) whose
// certificate is signed by a CA made for this run. Starting it points SSL_CERT_FILE at that CA,
// so TLS clients of this process trust it. The server records every call, and takes rules that
// make it answer a method's next calls in a chosen way; see tests/backend/server.mjs.
//
// A server that cannot start fails the test: these tests never skip.
//
// Thread-safety: start the shared backend before starting threads (it sets an environment
// variable); afterwards every method may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tests/support/testing.h"

namespace vorlan::testing {

class TestBackend {
 public:
  // The backend of this test process, started on first use; stopped when the process ends.
  static TestBackend& shared();

  // Starts a new one; `sink` accepts every chunk unchecked and keeps only the first and last
  // body piece of each call (for benchmarks).
  explicit TestBackend(bool sink = false);
  ~TestBackend();  // stops the server by its pid
  TestBackend(const TestBackend&) = delete;
  TestBackend& operator=(const TestBackend&) = delete;

  bool running() const { return pid_ > 0; }
  std::string http_url() const;   // "http://127.0.0.1:P"
  std::string https_url() const;  // "https://localhost:Q"
  const std::string& ca_file() const { return ca_file_; }

  // Forgets the calls, rules and uploads recorded so far.
  void reset();
  // Answers the next `times` calls of `method` ("RegisterCodebase", ...; 0: every call) by
  // `rule`, for example {"connectError": {"code": "unavailable", "message": "x"}}.
  void add_rule(std::string_view method, const nlohmann::json& rule, int times = 0);
  // Opens an upload with this id, as if CreatePackfileUpload had answered it; chunk 0 is next.
  void open_upload(std::string_view upload_id);
  // Returns once a call of `method` has arrived and is not answered yet (the server waits up to
  // 20 s); true when one is.
  bool wait_inflight(std::string_view method);
  // The calls recorded, once there are at least `at_least` (the server waits up to 20 s).
  nlohmann::json calls(size_t at_least = 0);

 private:
  std::string control(const std::string& method, const std::string& path, const std::string& body);

  TempDir dir_;
  pid_t pid_ = -1;
  int http_port_ = 0, https_port_ = 0;
  std::string ca_file_;
};

// The source tree's root.
std::string source_dir();

}  // namespace vorlan::testing
