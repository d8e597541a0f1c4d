/*
 * Implements the snapshot service calls on top of one shared state block. create() checks the base
 * URL and builds that state, which copies of a client then share. The register, create and
 * complete calls encode their arguments, pass them to unary() and decode the answer. unary()
 * builds the request, applies the layers, sets a local deadline and runs the exchange. A chunk
 * call wraps unary() in the throttle: take the permit, read a limit from the estimate, send,
 * report the outcome, release the permit.
 */
#include "src/upload/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>

#include "src/upload/connect_unary.h"
#include "src/upload/request_layers.h"

namespace vorlan::upload {
namespace {

// Errors found in a successful answer keep its HTTP status too.
template <typename T>
Result<T, RpcError> with_status(Result<T, RpcError> r, long status) {
  if (!r) r.error().http_status = status;
  return r;
}

// The longest base URL accepted, as HTTP URI parsers bound a URI.
constexpr size_t kMaxUrlBytes = 65'534;

// Owns the parser handle. A copy would clean up the same handle twice, so keep it a plain local.
struct UrlHandle {
  CURLU* url = curl_url();
  ~UrlHandle() { curl_url_cleanup(url); }
  // Gives nullopt when the part is absent or cannot be read. curl allocates the text, so it is
  // copied out and freed with curl_free.
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  }
};

}  // namespace

Result<Client, RpcError> Client::create(boost::asio::any_io_executor executor,
                                        ClientSettings settings, ClientContext context) {
  UrlHandle url;
  if (url.url == nullptr) throw std::bad_alloc();
  // The flag lets schemes unknown to curl parse, so that they reach the scheme check below and get
  // its message instead of a curl error.
  CURLUcode rc =
      curl_url_set(url.url, CURLUPART_URL, settings.base_url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return Err(
        RpcError::invalid_config(fmt::format("invalid base_url: {}", curl_url_strerror(rc))));
  }
  std::string scheme = url.get(CURLUPART_SCHEME).value_or("");
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  HttpTransport::Scheme transport_scheme;
  if (scheme == "https") {
    transport_scheme = HttpTransport::Scheme::kHttps;
  } else if (scheme == "http") {
    transport_scheme = HttpTransport::Scheme::kHttp;
  } else {
    return Err(RpcError::invalid_config(
        fmt::format("unsupported URL scheme {}; expected http or https", quote_text(scheme))));
  }
  // Checked after the scheme, so an overlong URL with an unsupported scheme is reported for its
  // scheme.
  if (settings.base_url.size() > kMaxUrlBytes) {
    return Err(RpcError::invalid_config("invalid base_url: uri too long"));
  }
  // The prefix: scheme and authority, then the path without its trailing "/" characters; a
  // query or fragment of the base URL takes no part in procedure URLs.
  std::string path = url.get(CURLUPART_PATH).value_or("/");
  while (!path.empty() && path.back() == '/') path.pop_back();
  // With path "/" and no query or fragment, the URL reads back as the root plus exactly one "/",
  // which is what pop_back() removes.
  curl_url_set(url.url, CURLUPART_PATH, "/", 0);
  curl_url_set(url.url, CURLUPART_QUERY, nullptr, 0);
  curl_url_set(url.url, CURLUPART_FRAGMENT, nullptr, 0);
  std::optional<std::string> root = url.get(CURLUPART_URL);
  if (!root) return Err(RpcError::invalid_config("invalid base_url: no host"));
  root->pop_back();  // the "/" set above

  auto shared = std::make_shared<Shared>();
  // Reads settings before it is moved from below. Being part of the shared state, the one
  // semaphore and estimate serve all copies of the client.
  if (settings.upload_throttle) shared->throttle = std::make_shared<UploadThrottle>(executor);
  shared->context = std::move(context);
  shared->settings = std::move(settings);
  shared->url_prefix = *root + path;
  shared->transport = HttpTransport::create(executor, transport_scheme, kMaxAnswerBytes);
  return Client(std::move(shared));
}

ChunkCallPlan chunk_call_plan(bool throttle, uint64_t limit, uint64_t length) {
  // An empty plan makes unary() fall back to the timeout in the settings.
  if (!throttle) return {};
  using Seconds = std::chrono::duration<double>;
  constexpr auto kFloor = std::chrono::seconds(60);
  // Dividing as double keeps fractions. 1,048,576 bytes at limit 20,480 give 51.2 x 3 = 153.6 s;
  // with no limit they give about 21 s, which the floor raises to 60 s.
  double seconds = limit > 0 ? double(length) / double(limit) * 3 : double(length) / 50'000;
  // Durations beyond the nanosecond range are far beyond what the timeout header can announce.
  auto timeout = seconds >= 9.2e9
                     ? std::chrono::nanoseconds::max()
                     : std::chrono::duration_cast<std::chrono::nanoseconds>(Seconds(seconds));
  ChunkCallPlan plan;
  plan.timeout = timeout <= kFloor ? std::chrono::nanoseconds(kFloor) : timeout;
  if (limit > 0) plan.rate_limit_header = std::to_string(limit);
  return plan;
}

// Joins without a separator: the prefix has no trailing "/", so the procedure must start with one.
std::string Client::procedure_url(std::string_view procedure) const {
  return shared_->url_prefix + std::string(procedure);
}

// The body first runs when awaited, so the client and the text behind procedure must still exist
// then.
boost::asio::awaitable<Result<Client::Answer, RpcError>> Client::unary(std::string_view procedure,
                                                                       std::string message,
                                                                       CallOptions options) {
  auto shared = shared_;  // the call keeps what it uses
  std::chrono::nanoseconds timeout = options.timeout.value_or(shared->settings.timeout);
  HttpRequest request =
      connect_unary_request(procedure_url(procedure), std::move(message), timeout);
  for (auto& field : options.headers) request.headers.push_back(std::move(field));
  // Runs after the call's own headers are added, because the chunk limit arrives as one of them.
  apply_rate_limit_layer(request);
  // The slots are loaded per request, so a newly stored value applies from the next call. A slot
  // header can replace the announced connect-timeout-ms; the local deadline below still follows
  // timeout.
  if (shared->context.headers) apply_header_layer(request, *shared->context.headers->load());
  if (shared->context.authorization) {
    apply_auth_layer(request, *shared->context.authorization->load());
  }
  // Comparing with the time left on the clock avoids overflow: a timeout of nanoseconds::max()
  // becomes the latest time point instead of wrapping into the past.
  auto now = std::chrono::steady_clock::now();
  auto deadline =
      timeout < std::chrono::steady_clock::time_point::max() - now
          ? now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout)
          : std::chrono::steady_clock::time_point::max();
  ExchangeResult result = co_await shared->transport->exchange(std::move(request), deadline);
  // Read before result is moved from on the next line.
  long status = result ? result->status : 0;
  auto answer = connect_unary_answer(std::move(result));
  if (!answer) co_return Err(RpcError::from(answer.error()));
  co_return Answer{.message = std::move(*answer), .http_status = status};
}

boost::asio::awaitable<Result<void, RpcError>> Client::register_codebase(std::string codebase_id,
                                                                         std::string path,
                                                                         uint8_t kind,
                                                                         uint8_t environment) {
  auto answer = co_await unary(kRegisterCodebasePath,
                               encode_register_codebase(codebase_id, path, kind, environment), {});
  if (!answer) co_return Err(std::move(answer.error()));
  // An answer that arrives but does not decode is a failure too, and carries the HTTP status it
  // came with.
  co_return with_status(decode_empty_answer(kRegisterCodebasePath, answer->message),
                        answer->http_status);
}

boost::asio::awaitable<Result<CreatePackfileUploadSuccess, RpcError>>
Client::create_packfile_upload(std::string codebase_id, std::string pack_id, std::string sha256,
                               uint64_t size) {
  // Empty options leave the timeout of the settings in force.
  auto answer =
      co_await unary(kCreatePackfileUploadPath,
                     encode_create_packfile_upload(codebase_id, pack_id, sha256, size), {});
  if (!answer) co_return Err(std::move(answer.error()));
  co_return with_status(decode_create_packfile_upload(answer->message), answer->http_status);
}

// The client object must outlive the wait for the permit, since unary() is called on it
// afterwards; holding shared alone does not cover that.
boost::asio::awaitable<Result<void, RpcError>> Client::upload_packfile_chunk(
    std::string codebase_id, std::string upload_id, uint32_t chunk_index,
    std::shared_ptr<const std::string> chunk) {
  auto shared = shared_;
  UploadThrottle* throttle = shared->throttle.get();
  base::AsyncSemaphore::Permit permit;
  // Taken before encoding and before the limit is read: a waiting call holds only the shared
  // chunk, sees the previous call's report, and does not spend its timeout in the queue.
  if (throttle != nullptr) permit = co_await throttle->semaphore.acquire();
  std::string message = encode_upload_packfile_chunk(codebase_id, upload_id, chunk_index, *chunk);
  const uint64_t length = chunk->size();
  chunk.reset();  // the request holds its own copy
  uint64_t limit = 0;
  if (throttle != nullptr) {
    // The lock ends with this block, before the coroutine suspends in unary().
    std::lock_guard lock(throttle->mu);
    limit = throttle->estimate.chunk_rate_limit(std::chrono::system_clock::now());
  }
  ChunkCallPlan plan = chunk_call_plan(throttle != nullptr, limit, length);
  CallOptions options{.timeout = plan.timeout, .headers = {}};
  if (plan.rate_limit_header) {
    options.headers.emplace_back(std::string(kRateLimitHeaderName), *plan.rate_limit_header);
  }
  // Elapsed time uses the steady clock, so setting the system clock cannot distort the measured
  // rate.
  const auto start = std::chrono::steady_clock::now();
  auto answer = co_await unary(kUploadPackfileChunkPath, std::move(message), std::move(options));
  // Merges call and decode failures, so an undecodable answer is not recorded as a success.
  Result<void, RpcError> result =
      answer ? with_status(decode_empty_answer(kUploadPackfileChunkPath, answer->message),
                           answer->http_status)
             : Result<void, RpcError>(Err(std::move(answer.error())));
  const auto elapsed = std::max(std::chrono::steady_clock::duration::zero(),
                                std::chrono::steady_clock::now() - start);
  if (throttle != nullptr) {
    if (!result) {
      RpcError& error = result.error();
      // error refers into result, so the caller sees the changed kind. With limit 0 a missed
      // deadline becomes kUnlimitedChunkTimeout; with limit 78,643 it stays kDeadlineExceeded.
      // Both request a probe, while other failures leave the estimate alone.
      if (limit == 0 && error.kind == RpcErrorKind::kDeadlineExceeded) {
        error.kind = RpcErrorKind::kUnlimitedChunkTimeout;
      }
      if (error.kind == RpcErrorKind::kDeadlineExceeded ||
          error.kind == RpcErrorKind::kUnlimitedChunkTimeout) {
        std::lock_guard lock(throttle->mu);
        throttle->estimate.request_probe();
      }
    } else {
      auto elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
      {
        std::lock_guard lock(throttle->mu);
        // Passes the limit read before sending, which tells the estimate whether this was a paced
        // or an unlimited send.
        throttle->estimate.record_chunk_success(std::chrono::system_clock::now(), length, limit,
                                                elapsed_ns);
      }
      // Called with mu released, so the callback may lock it to read the estimate; the permit is
      // still held, so callbacks do not overlap.
      if (throttle->on_sent) throttle->on_sent(length, limit, elapsed_ns);
    }
  }
  // Released only after the report, so the next chunk call takes its limit from an updated
  // estimate.
  permit.release();
  co_return result;
}

boost::asio::awaitable<Result<void, RpcError>> Client::complete_packfile_upload_direct_chunked(
    std::string codebase_id, std::string upload_id) {
  // Takes no permit and so does not wait for chunk calls in flight; ordering it after them is up
  // to the caller.
  auto answer = co_await unary(kCompletePackfileUploadPath,
                               encode_complete_packfile_upload(codebase_id, upload_id), {});
  if (!answer) co_return Err(std::move(answer.error()));
  co_return with_status(decode_empty_answer(kCompletePackfileUploadPath, answer->message),
                        answer->http_status);
}

}  // namespace vorlan::upload
