// Connection set-up bounds of the HTTP transport, against a loopback listener made here.
#include "src/upload/http_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tests/support/asio_run.h"
#include "tests/support/testing.h"

namespace vorlan::upload {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A TLS handshake that never completes (the kernel accepts the connection, nobody answers) has
// the whole set-up bound, not the TCP one, whose connection is made at once.
TEST(HttpTransportTest, TlsHandshakeHasTheSetUpBoundNotTheTcpOne) {
  const testing::LoopbackListener loopback = testing::listen_on_loopback();
  ASSERT_GE(loopback.fd, 0);
  const int listener = loopback.fd;

  asio::io_context io;
  auto transport = HttpTransport::create(io.get_executor(), HttpTransport::Scheme::kHttps, 1024,
                                         ConnectBounds{.tcp = 200ms, .establish = 1500ms});
  HttpRequest request{.url = "https://127.0.0.1:" + std::to_string(loopback.port) + "/",
                      .headers = {}};
  ExchangeResult r = testing::run_awaitable(
      io, transport->exchange(std::move(request), std::chrono::steady_clock::now() + 30s));
  ::close(listener);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ExchangeFailure::Kind::kTransport);
  EXPECT_EQ(r.error().message.find("TCP connection not established"), std::string::npos)
      << r.error().message;
  const std::string& m = r.error().message;
  EXPECT_TRUE(m.find("timeout") != std::string::npos || m.find("timed out") != std::string::npos)
      << m;
}

}  // namespace
}  // namespace vorlan::upload
