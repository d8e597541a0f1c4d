// HttpTransport sends HTTP requests for the backend client over one libcurl multi handle that
// the caller's Asio executor drives: curl's sockets are watched by the io_context's reactor and
// its timeouts run on an Asio timer, so no thread of our own and no thread of curl's waits on the
// network. Connections are pooled per host by the multi handle and reused across exchanges.
//
// One transport speaks one scheme, chosen at creation: "http" is HTTP/1.1 over TCP (never h2c);
// "https" is TLS 1.2 or 1.3, offering HTTP/2 and falling back to HTTP/1.1, with certificates
// checked against OpenSSL's default verify paths (the system roots, or SSL_CERT_FILE and
// SSL_CERT_DIR as for any OpenSSL program). TCP_NODELAY is on; idle connections are kept 90 s; a
// second address is tried after 300 ms; a connection must be established (TCP and TLS) within
// 20 s, and its TCP part within 5 s (ConnectBounds).
//
// The request body is held once and shared; without pacing it goes out as fast as the connection
// takes it, with pacing in frames of at most `chunk` bytes, one per tick of a timer of period
// `interval` whose first tick is at once and which skips the ticks it missed by more than 5 ms.
// A request is sent once: curl may send it again on a fresh connection only when a reused one
// closed before any byte of the body was handed to curl; otherwise the server may have acted on
// it, and the exchange fails as a transport failure.
// The answer is read into memory up to `max_response_bytes`; beyond that reading stops and the
// answer is marked cut. Its header and trailer lines together are bounded by 256 KiB; beyond that
// the exchange fails as a transport failure. curl's own content decoding stays off.
//
// Threads: create() and exchange() on the executor's thread, and only there; every callback runs
// there too. Ownership: shared by the clients that use it; an exchange in flight keeps it alive.
// Cancelling the awaiting operation (per-operation cancellation) removes the transfer at once:
// HTTP/2 resets the stream, HTTP/1.1 closes the connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/upload/rpc_error.h"

namespace vorlan::upload {

struct Pacing {
  uint64_t chunk = 0;  // bytes per frame, at least 1
  std::chrono::nanoseconds interval{1};
};

struct HttpRequest {
  std::string url;
  std::vector<HeaderField> headers;  // in order; sent as they are
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
  std::optional<Pacing> pacing;
};

// How long opening a connection may take: its TCP part, and the whole of it, TLS handshake
// included. A connection whose TCP part is done has the rest of `establish` for its handshake.
struct ConnectBounds {
  std::chrono::milliseconds tcp{5'000};
  std::chrono::milliseconds establish{20'000};
};

enum class HttpVersion : uint8_t { kUnknown, kHttp1_1, kHttp2 };

struct HttpResponse {
  long status = 0;
  std::vector<HeaderField> headers;  // names as received
  std::string body;                  // as received: not decoded
  bool body_cut = false;             // more than the bound arrived; the rest was not read
  HttpVersion version = HttpVersion::kUnknown;
};

struct ExchangeFailure {
  enum class Kind : uint8_t { kTransport, kDeadline };
  Kind kind = Kind::kTransport;
  std::string message;  // kTransport: curl's description of what failed
};

using ExchangeResult = std::expected<HttpResponse, ExchangeFailure>;

class HttpTransport : public std::enable_shared_from_this<HttpTransport> {
 public:
  enum class Scheme : uint8_t { kHttp, kHttps };

  // Opens no connection.
  static std::shared_ptr<HttpTransport> create(boost::asio::any_io_executor executor, Scheme scheme,
                                               size_t max_response_bytes,
                                               ConnectBounds connect_bounds = {});
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // One request and its answer, or why there is none. The exchange is abandoned with kDeadline
  // when `deadline` passes first. Cancelled, it throws boost::system::system_error
  // (operation_aborted) after the transfer is gone.
  boost::asio::awaitable<ExchangeResult> exchange(HttpRequest request,
                                                  std::chrono::steady_clock::time_point deadline);

  boost::asio::any_io_executor executor() const;

  struct State;

 private:
  explicit HttpTransport(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vorlan::upload
