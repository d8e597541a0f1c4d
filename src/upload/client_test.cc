/*
 * Runs real calls of Client and checks three things: the result, the request as the server
 * recorded it, and the RpcError a failure turns into. The fixture tests share one backend for the
 * whole process, so it is reset before each test. A test tells the backend how to answer, drives
 * the client's coroutine to its end on its own io_context, then reads the recorded calls back. The
 * tests after the fixture's use no backend: they check settings, a bare loopback listener, and a
 * raw socket server that never finishes its answer.
 */
#include "src/upload/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <thread>

#include "tests/support/asio_run.h"
#include "tests/support/test_backend.h"
#include "tests/support/testing.h"

namespace vorlan::upload {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::run_awaitable;
using testing::TestBackend;

// Already in hyphenated lower case, so the id the server records can be compared with this text as
// it stands.
constexpr std::string_view kCodebase = "0b3e5a52-3c4d-4f51-9a2b-8d7c6e5f4a31";

// The default timeout of 30 seconds is what the "connect-timeout-ms" check for "30000" below rests
// on.
Client make_client(asio::io_context& io, std::string url,
                   std::chrono::nanoseconds timeout = std::chrono::seconds(30)) {
  auto client =
      Client::create(io.get_executor(), ClientSettings{.base_url = url, .timeout = timeout});
  EXPECT_TRUE(client.has_value()) << client.error().debug();
  return std::move(*client);
}

class ClientTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps gtest from running the test body. The reset matters because
  // tests index the recorded calls from 0, and calls left by an earlier test would shift them.
  void SetUp() override {
    ASSERT_TRUE(backend().running());
    backend().reset();
  }
  static TestBackend& backend() { return TestBackend::shared(); }
  // gtest builds a new fixture for each test, so no handler carries over to the next one. Clients
  // are locals of the test bodies and are destroyed before this context.
  asio::io_context io_;
};

// The four calls over both transports: HTTP/1.1 on http, HTTP/2 on https, gzip answers read,
// every call after the first on the same connection, the Connect headers as designed.
TEST_F(ClientTest, FourCallsOverBothTransports) {
  const struct {
    std::string_view name;
    std::string url;
    std::string version;
  } cases[] = {
      {"http", backend().http_url(), "1.1"},
      {"https", backend().https_url(), "2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases expect exactly five calls, so the http case's calls must be gone before the https
    // case starts.
    backend().reset();
    Client client = make_client(io_, c.url);
    auto registered =
        run_awaitable(io_, client.register_codebase(std::string(kCodebase), "/src/a", 1, 2));
    ASSERT_TRUE(registered.has_value()) << registered.error().debug();
    auto created = run_awaitable(
        io_, client.create_packfile_upload(std::string(kCodebase), std::string(40, 'a'),
                                           std::string(64, 'b'), 3));
    ASSERT_TRUE(created.has_value()) << created.error().debug();
    // Points into `created`, which must outlive the uses of upload_id below. It is null when the
    // answer holds another alternative than UploadRequired.
    auto* required = std::get_if<UploadRequired>(&*created);
    ASSERT_NE(required, nullptr);
    EXPECT_EQ(required->chunk_size, 1048576u);
    // Two chunks, so that one carries a non-zero index. The calls are then 0 register, 1 create, 2
    // chunk 0, 3 chunk 1 and 4 complete, which is why chunk 1 is looked up at calls[3].
    for (uint32_t index : {0u, 1u}) {
      auto sent = run_awaitable(
          io_, client.upload_packfile_chunk(std::string(kCodebase), required->upload_id, index,
                                            std::make_shared<const std::string>("ab")));
      ASSERT_TRUE(sent.has_value()) << sent.error().debug();
    }
    auto completed = run_awaitable(io_, client.complete_packfile_upload_direct_chunked(
                                            std::string(kCodebase), required->upload_id));
    ASSERT_TRUE(completed.has_value()) << completed.error().debug();

    json calls = backend().calls(5);
    // Stops here on a wrong count, as the loop and the checks after it index up to 4.
    ASSERT_EQ(calls.size(), 5u);
    const char* methods[] = {"RegisterCodebase", "CreatePackfileUpload", "UploadPackfileChunk",
                             "UploadPackfileChunk", "CompletePackfileUpload"};
    for (size_t i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      const json& call = calls[i];
      EXPECT_EQ(call["method"], methods[i]);
      EXPECT_EQ(call["path"], std::string("/lanterna.v1.CodebaseSnapshotService/") + methods[i]);
      EXPECT_EQ(call["httpVersion"], c.version);
      EXPECT_EQ(call["connection"], calls[0]["connection"]);
      EXPECT_EQ(call["status"], 200);
      const json& h = call["headers"];
      EXPECT_EQ(h["content-type"], "application/proto");
      EXPECT_EQ(h["connect-protocol-version"], "1");
      EXPECT_EQ(h["connect-timeout-ms"], "30000");
      EXPECT_EQ(h["accept-encoding"], "gzip");
      // libcurl can add an "expect" header to a POST by itself, so its absence is checked and not
      // taken for granted.
      EXPECT_FALSE(h.contains("expect"));
      EXPECT_FALSE(h.contains("content-encoding"));
      // With this, the successes above also show that compressed answers were inflated before
      // decoding.
      EXPECT_EQ(call["answerEncoding"], "gzip");
    }
    // The last two arguments were 1 and 2, different on purpose here: swapped fields would fail
    // the comparison.
    EXPECT_EQ(
        calls[0]["request"],
        json({{"codebaseId", kCodebase}, {"path", "/src/a"}, {"kind", 1}, {"environment", 2}}));
    EXPECT_EQ(calls[3]["request"]["chunkIndex"], 1);
    // The server records only the size of the data: "ab" is 2 bytes.
    EXPECT_EQ(calls[3]["request"]["data"], json({{"bytes", 2}}));
  }
}

// The base URL's path prefixes the procedure path, its trailing "/" characters dropped.
TEST_F(ClientTest, BasePathPrefixesProcedures) {
  // The procedure path brings its own leading "/", so "/api///" has to shrink to "/api" or the
  // result would hold repeated slashes. The URL is checked as built, then as the path the server
  // received.
  Client client = make_client(io_, backend().http_url() + "/api///");
  EXPECT_EQ(client.procedure_url(kRegisterCodebasePath),
            backend().http_url() + "/api/lanterna.v1.CodebaseSnapshotService/RegisterCodebase");
  auto registered =
      run_awaitable(io_, client.register_codebase(std::string(kCodebase), "/p", 1, 1));
  ASSERT_TRUE(registered.has_value()) << registered.error().debug();
  EXPECT_EQ(backend().calls(1)[0]["path"],
            "/api/lanterna.v1.CodebaseSnapshotService/RegisterCodebase");
}

// Every way a call can fail, against the real server, and the RpcError each one becomes.
TEST_F(ClientTest, ErrorMatrix) {
  struct Row {
    std::string name;
    json rule;
    RpcErrorKind kind;
    std::string message;
    long status;  // -1: any HTTP status
    // Left empty, the code is not compared for that row.
    std::optional<ConnectCode> code = std::nullopt;
  };
  std::vector<Row> rows;
  // Several codes have no kind of their own and fall together into kOther. Their rows therefore
  // compare the ConnectCode as well, which still tells them apart.
  const struct {
    const char* code;
    RpcErrorKind kind;
  } connect_codes[] = {
      {"canceled", RpcErrorKind::kCanceled},
      {"unknown", RpcErrorKind::kOther},
      {"invalid_argument", RpcErrorKind::kInvalidArgument},
      {"deadline_exceeded", RpcErrorKind::kDeadlineExceeded},
      {"not_found", RpcErrorKind::kNotFound},
      {"already_exists", RpcErrorKind::kAlreadyExists},
      {"permission_denied", RpcErrorKind::kPermissionDenied},
      {"resource_exhausted", RpcErrorKind::kResourceExhausted},
      {"failed_precondition", RpcErrorKind::kFailedPrecondition},
      {"aborted", RpcErrorKind::kOther},
      {"out_of_range", RpcErrorKind::kOther},
      {"unimplemented", RpcErrorKind::kOther},
      {"internal", RpcErrorKind::kInternal},
      {"unavailable", RpcErrorKind::kUnavailable},
      {"data_loss", RpcErrorKind::kOther},  // a JSON error body: no gzip proto answer
      {"unauthenticated", RpcErrorKind::kUnauthenticated},
  };
  for (const auto& c : connect_codes) {
    // The text differs from row to row, so an answer meant for another row would show up as a
    // wrong message.
    std::string message = std::string("said ") + c.code;
    rows.push_back({c.code,
                    {{"connectError", {{"code", c.code}, {"message", message}}}},
                    c.kind,
                    message,
                    -1,
                    connect_code_from_name(c.code)});
  }
  // A Connect error without a message gives an empty one. The "HTTP error" text is kept for bodies
  // that hold no Connect error.
  rows.push_back({"no message",
                  {{"connectError", {{"code", "unavailable"}}}},
                  RpcErrorKind::kUnavailable,
                  "",
                  -1});
  // Answers with exactly this status, headers and body. None of these bodies is Connect JSON, so
  // for an error status the code has to come from the status alone.
  auto raw = [](int status, json headers, std::string body) {
    return json{{"raw", {{"status", status}, {"headers", headers}, {"body", body}}}};
  };
  // The body is appended even when empty, which leaves the text ending in a colon and a space.
  rows.push_back({"raw 401", raw(401, json::object(), ""), RpcErrorKind::kUnauthenticated,
                  "HTTP error 401: ", 401});
  // A bare 404 means the procedure is not there, not that an entity is missing, so it maps to
  // unimplemented and its kind is kOther, not kNotFound.
  rows.push_back({"raw 404", raw(404, json::object(), ""), RpcErrorKind::kOther,
                  "HTTP error 404: ", 404, ConnectCode::kUnimplemented});
  rows.push_back({"raw 429, empty", raw(429, json::object(), ""), RpcErrorKind::kUnavailable,
                  "HTTP error 429: ", 429});
  rows.push_back({"raw 503, busy", raw(503, {{"content-type", "text/plain"}}, "busy"),
                  RpcErrorKind::kUnavailable, "HTTP error 503: busy", 503});
  // "busy" is no gzip stream. The body cannot be read, so it is left out of the message together
  // with the colon before it.
  rows.push_back({"raw 429, declared gzip", raw(429, {{"content-encoding", "gzip"}}, "busy"),
                  RpcErrorKind::kUnavailable, "HTTP error 429", 429});
  // The byte ff never occurs in UTF-8, so "ok" is followed by the replacement character U+FFFD,
  // the three bytes EF BF BD. The body is given in hex because a JSON text could not carry that
  // byte.
  rows.push_back({"raw 500, not UTF-8", json{{"raw", {{"status", 500}, {"bodyHex", "6f6bff"}}}},
                  RpcErrorKind::kOther, "HTTP error 500: ok\xEF\xBF\xBD", 500,
                  ConnectCode::kUnknown});
  // The failed inflate gives data_loss, and the gzip and proto headers kept in the error turn that
  // into the corrupt kind.
  rows.push_back(
      {"200, corrupt gzip",
       raw(200, {{"content-type", "application/proto"}, {"content-encoding", "gzip"}}, "not gzip"),
       RpcErrorKind::kCorruptCompressedResponse, "", 200});
  // Content type and encoding are in order here, so connect_unary_answer passes the body on and
  // the failure comes from decoding the message. The error still reports status 200.
  rows.push_back({"200, undecodable",
                  json{{"raw",
                        {{"status", 200},
                         {"headers", {{"content-type", "application/proto"}}},
                         {"bodyHex", "0f"}}}},
                  RpcErrorKind::kInternal, "", 200});

  for (const char* url : {"http", "https"}) {
    // One client serves every row of a transport, so a failed call must leave it fit for the next.
    // The std::string makes this a comparison of texts, not of pointers.
    Client client =
        make_client(io_, url == std::string("http") ? backend().http_url() : backend().https_url());
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(url) + ": " + row.name);
      backend().add_rule("RegisterCodebase", row.rule, 1);
      auto r = run_awaitable(io_, client.register_codebase(std::string(kCodebase), "/p", 1, 1));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, row.kind) << r.error().debug();
      // Our own texts for undecodable answers are not part of the design; the others are.
      if (row.kind != RpcErrorKind::kCorruptCompressedResponse &&
          row.kind != RpcErrorKind::kInternal) {
        // The "internal" Connect row is passed over here too, since it shares its kind with the
        // undecodable answer.
        EXPECT_EQ(r.error().message, row.message);
      }
      if (row.status >= 0) {
        EXPECT_EQ(r.error().http_status, row.status);
      } else {
        // The Connect rows leave the choice of HTTP status to the backend, so only its being an
        // error is checked.
        EXPECT_GE(r.error().http_status, 400);
      }
      if (row.code) {
        EXPECT_EQ(r.error().code, row.code);
      }
    }
  }
}

// No answer at all: a timeout, a closed port, a certificate nobody trusts.
TEST_F(ClientTest, FailuresWithoutAnswer) {
  // The server waits 5000 ms and the client 300 ms, so the client's own deadline has to end the
  // call.
  Client quick = make_client(io_, backend().http_url(), std::chrono::milliseconds(300));
  backend().add_rule("RegisterCodebase", {{"delayMs", 5000}}, 1);
  auto late = run_awaitable(io_, quick.register_codebase(std::string(kCodebase), "/p", 1, 1));
  ASSERT_FALSE(late.has_value());
  // Compares the whole error, so the fields not named here are expected at their defaults.
  EXPECT_EQ(late.error(), (RpcError{.kind = RpcErrorKind::kDeadlineExceeded,
                                    .message = "client-side deadline exceeded",
                                    .code = ConnectCode::kDeadlineExceeded}));
  // The request did reach the server before the client gave up, and it announced the shorter
  // timeout in milliseconds.
  EXPECT_EQ(backend().calls(0)[0]["headers"]["connect-timeout-ms"], "300");

  // A port that was free a moment ago: nothing listens there.
  Client closed = make_client(io_, "http://127.0.0.1:1");
  auto refused = run_awaitable(io_, closed.register_codebase(std::string(kCodebase), "/p", 1, 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, RpcErrorKind::kUnavailable) << refused.error().debug();
  // Zero stands for no HTTP answer at all, which tells this apart from a 503 of the same kind.
  EXPECT_EQ(refused.error().http_status, 0);

  // The variable belongs to the whole process. The bad path is in place from before the client is
  // made until its call has ended, and the old one is put back before the first assertion, which
  // could leave the test early and let later https calls fail.
  std::string trusted = backend().ca_file();
  setenv("SSL_CERT_FILE", "/nonexistent/ca.crt", 1);
  Client untrusting = make_client(io_, backend().https_url());
  auto untrusted =
      run_awaitable(io_, untrusting.register_codebase(std::string(kCodebase), "/p", 1, 1));
  setenv("SSL_CERT_FILE", trusted.c_str(), 1);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().kind, RpcErrorKind::kUnavailable) << untrusted.error().debug();
}

// Refused settings, with their texts; nothing is opened for them.
TEST(ClientCreateTest, RefusesBadBaseUrls) {
  asio::io_context io;
  const struct {
    std::string_view name;
    std::string url;
    std::string message;
  } cases[] = {
      {"ftp", "ftp://h/", "unsupported URL scheme \"ftp\"; expected http or https"},
      {"upper case scheme", "FTP://h/", "unsupported URL scheme \"ftp\"; expected http or https"},
      {"too long", "http://h/" + std::string(65'526, 'a'), "invalid base_url: uri too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client::create(io.get_executor(), ClientSettings{.base_url = c.url});
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error(), RpcError::invalid_config(c.message));
  }
  // One character shorter, 65534 in all, is still accepted, which pins the limit from both sides.
  auto longest = Client::create(io.get_executor(),
                                ClientSettings{.base_url = "http://h/" + std::string(65'525, 'a')});
  EXPECT_TRUE(longest.has_value());
}

// Creating a client is configuration only: the first call opens the first connection.
TEST(ClientCreateTest, OpensNoConnection) {
  // Non-blocking, so the accept below returns at once with EAGAIN when no connection is waiting.
  const testing::LoopbackListener loopback = testing::listen_on_loopback(SOCK_NONBLOCK);
  ASSERT_GE(loopback.fd, 0);
  const int listener = loopback.fd;

  asio::io_context io;
  auto client = Client::create(
      io.get_executor(),
      ClientSettings{.base_url = "http://127.0.0.1:" + std::to_string(loopback.port)});
  ASSERT_TRUE(client.has_value());
  // Runs the handlers that are ready, without waiting, so a connect that create had merely queued
  // would start before the check.
  io.poll();
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  // Saved at once, because the close calls below may overwrite errno.
  const int accept_errno = errno;
  if (accepted >= 0) ::close(accepted);
  ::close(listener);
  EXPECT_LT(accepted, 0);
  EXPECT_EQ(accept_errno, EAGAIN);
}

// A kibibyte figure of this process's /proc status, such as "VmHWM" (the peak resident size).
uint64_t status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon keeps a field from matching a longer name that begins with it. For "VmHWM" the
    // number is read from position 6; stoull skips the blanks before it and stops at the unit.
    if (line.starts_with(std::string(field) + ":"))
      return std::stoull(line.substr(field.size() + 1));
  }
  ADD_FAILURE() << "no " << field << " in /proc/self/status";
  return 0;
}

// A hostile backend: answers the first request with a chunked body followed by trailer lines
// that never end, until the client goes away.
class EndlessTrailerServer {
 public:
  EndlessTrailerServer() {
    const testing::LoopbackListener loopback = testing::listen_on_loopback();
    listener_ = loopback.fd;
    port_ = loopback.port;
    // Started last, since serve() reads listener_ from the new thread.
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessTrailerServer() {
    // Joined before the listener is closed, as serve() may still be polling that descriptor.
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    pollfd p{.fd = listener_, .events = POLLIN, .revents = 0};
    // Gives up after 60 seconds without a client, so that the join in the destructor cannot wait
    // forever.
    if (::poll(&p, 1, 60'000) != 1) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The request's head; its body is left unread.
    std::string request;
    char buffer[4096];
    // The head may arrive in pieces, and the blank line that ends it may be split between two
    // reads, so all the text so far is searched each time.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, size_t(n));
    }
    // The closing "0" chunk ends the body. What follows is the trailer section, which only an
    // empty line would end, and none is sent.
    const std::string head =
        "HTTP/1.1 200 OK\r\ncontent-type: application/proto\r\n"
        "transfer-encoding: chunked\r\n\r\n0\r\n";
    // Each line is 63 bytes, so the block is 1041 whole lines or 65583 bytes. The fourth block
    // takes the client past its limit of 262144.
    std::string trailers;
    while (trailers.size() < 64 * 1024) trailers += "x-trailer: " + std::string(50, 'a') + "\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into a failed send, which ends the loop.
    // Without it SIGPIPE would kill the test process.
    bool open = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == ssize_t(head.size());
    while (open) open = ::send(fd, trailers.data(), trailers.size(), MSG_NOSIGNAL) > 0;
    ::close(fd);
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Trailer lines without end after an answer's body: the call fails at once as a transport
// failure, and what the client keeps of them stays bounded.
TEST(ClientHostileServerTest, EndlessTrailersFailTheCallWithBoundedMemory) {
  asio::io_context io;
  // Declared before the client, so it is destroyed after it: the destructor waits for the sending
  // loop, which ends only once the client has disconnected.
  EndlessTrailerServer server;
  Client client = make_client(io, server.url(), std::chrono::seconds(3));
  // Forget the peak so far: from here VmHWM is the peak of this call.
  std::ofstream("/proc/self/clear_refs") << "5";
  // The baseline. The peak was just set back to the resident size, so the peak minus this figure
  // is the growth during the call.
  const uint64_t before_kib = status_kib("VmRSS");
  auto r = run_awaitable(io, client.register_codebase(std::string(kCodebase), "/p", 1, 1));
  const uint64_t peak_kib = status_kib("VmHWM");
  ASSERT_FALSE(r.has_value());
  // A client that merely read on until its 3 second timeout would report kDeadlineExceeded here.
  EXPECT_EQ(r.error().kind, RpcErrorKind::kUnavailable) << r.error().debug();
  EXPECT_EQ(r.error().message, "answer header and trailer lines exceed 262144 bytes");
  // The bound is 64 MiB, far above the 256 KiB of lines the client accepts, because the figures
  // cover the whole process, the server thread included.
  EXPECT_LT(peak_kib - before_kib, 64u * 1024) << "peak " << peak_kib << " KiB";
  std::cout << "resident before the call " << before_kib << " KiB, peak during it " << peak_kib
            << " KiB\n";
}

}  // namespace
}  // namespace vorlan::upload
