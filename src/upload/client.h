// Client is vorlan's only way to reach the backend's codebase snapshot service: a Connect client
// of lanterna.v1.CodebaseSnapshotService over HTTP/1.1 ("http" base URL) or TLS with HTTP/2 when
// the server selects it ("https"). Each call is one unary exchange on the shared HttpTransport,
// bounded by its timeout (announced to the server in "connect-timeout-ms"); a failure is an
// RpcError. The client never retries.
//
// Every request passes the request layers (request_layers.h): the rate-limit header a chunk call
// sets paces its body, then the extra headers of the client's header slot and a fresh request id
// are set, then the authorisation value of its authorisation slot. With the upload throttle on,
// chunk calls go out one at a time per client (a one-permit semaphore, clones included), each
// unlimited or paced as the throughput estimate decides, under a deadline that grows with its
// length, and report their outcome to the estimate.
//
// Threads: create() and every call on the thread that runs the executor given to create(); the
// calls are coroutines of that executor. Ownership: copying is cheap; copies share the
// connection pool and the ClientState.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <mutex>

#include "src/base/async_semaphore.h"
#include "src/base/result.h"
#include "src/upload/http_transport.h"
#include "src/upload/messages.h"
#include "src/upload/request_headers.h"
#include "src/upload/rpc_error.h"
#include "src/upload/throughput_estimate.h"

namespace vorlan::upload {

struct ClientSettings {
  std::string base_url;  // its scheme picks the transport; its path prefixes every procedure
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);  // of calls that name none
  // Give the client a throughput estimate and a one-permit semaphore for its chunk calls.
  bool upload_throttle = false;
};

// The two slots the layers read for every request; an absent slot sets nothing.
struct ClientContext {
  std::shared_ptr<AuthSlot> authorization;
  std::shared_ptr<HeaderSlot> headers;
};

// The chunk policy's shared state: the estimate behind its own lock (held for one operation,
// never across a wait) and the semaphore admitting one chunk call at a time.
struct UploadThrottle {
  explicit UploadThrottle(boost::asio::any_io_executor executor) : semaphore(executor) {}
  std::mutex mu;
  ThroughputEstimate estimate;  // guarded by mu
  base::AsyncSemaphore semaphore;
  // Told of every successful chunk call (for measurements): its length, the limit it was sent
  // with (0: unlimited) and its elapsed time. Set before the first chunk call, then left alone.
  std::function<void(uint64_t length, uint64_t limit, std::chrono::nanoseconds elapsed)> on_sent;
};

// What a chunk call adds to the defaults: with the throttle and a limit L > 0, a timeout of
// max(60 s, length / L x 3 s) and the rate-limit header with L in decimal; with the throttle and
// no limit, max(60 s, length / 50,000 s) and no header; without the throttle, nothing.
struct ChunkCallPlan {
  std::optional<std::chrono::nanoseconds> timeout;
  std::optional<std::string> rate_limit_header;
};
ChunkCallPlan chunk_call_plan(bool throttle, uint64_t limit, uint64_t length);

// What a call may add to the default: its own timeout and extra request headers.
struct CallOptions {
  std::optional<std::chrono::nanoseconds> timeout;
  std::vector<HeaderField> headers;
};

class Client {
 public:
  // The client; opens no connection. Fails with kInvalidConfig:
  // "unsupported URL scheme \"ftp\"; expected http or https" for a scheme other than http and
  // https, "invalid base_url: {reason}" for a URL that does not parse or exceeds 65,534 bytes.
  static Result<Client, RpcError> create(boost::asio::any_io_executor executor,
                                         ClientSettings settings, ClientContext context = {});

  boost::asio::awaitable<Result<void, RpcError>> register_codebase(std::string codebase_id,
                                                                   std::string path, uint8_t kind,
                                                                   uint8_t environment);
  boost::asio::awaitable<Result<CreatePackfileUploadSuccess, RpcError>> create_packfile_upload(
      std::string codebase_id, std::string pack_id, std::string sha256, uint64_t size);
  boost::asio::awaitable<Result<void, RpcError>> upload_packfile_chunk(
      std::string codebase_id, std::string upload_id, uint32_t chunk_index,
      std::shared_ptr<const std::string> chunk);
  boost::asio::awaitable<Result<void, RpcError>> complete_packfile_upload_direct_chunked(
      std::string codebase_id, std::string upload_id);

  // A successful unary call: the answer's message bytes and its HTTP status.
  struct Answer {
    std::string message;
    long http_status = 0;
  };
  // One unary call of `procedure` (a path such as kRegisterCodebasePath) with an encoded
  // request.
  boost::asio::awaitable<Result<Answer, RpcError>> unary(std::string_view procedure,
                                                         std::string message, CallOptions options);

  // The URL a procedure is posted to: the base URL's scheme and authority, its path without
  // trailing "/", then the procedure path.
  std::string procedure_url(std::string_view procedure) const;

  const ClientSettings& settings() const { return shared_->settings; }
  const ClientContext& context() const { return shared_->context; }
  // The upload throttle; null when the client was built without it.
  UploadThrottle* throttle() const { return shared_->throttle.get(); }

 private:
  struct Shared {
    ClientSettings settings;
    std::string url_prefix;  // scheme, authority and path without trailing "/"
    std::shared_ptr<HttpTransport> transport;
    ClientContext context;
    std::shared_ptr<UploadThrottle> throttle;
  };
  explicit Client(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<const Shared> shared_;
};

}  // namespace vorlan::upload
