#include "src/upload/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>

#include "src/upload/connect_unary.h"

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

struct UrlHandle {
  CURLU* url = curl_url();
  ~UrlHandle() { curl_url_cleanup(url); }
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
                                        ClientSettings settings) {
  UrlHandle url;
  if (url.url == nullptr) throw std::bad_alloc();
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
  if (settings.base_url.size() > kMaxUrlBytes) {
    return Err(RpcError::invalid_config("invalid base_url: uri too long"));
  }
  // The prefix: scheme and authority, then the path without its trailing "/" characters; a
  // query or fragment of the base URL takes no part in procedure URLs.
  std::string path = url.get(CURLUPART_PATH).value_or("/");
  while (!path.empty() && path.back() == '/') path.pop_back();
  curl_url_set(url.url, CURLUPART_PATH, "/", 0);
  curl_url_set(url.url, CURLUPART_QUERY, nullptr, 0);
  curl_url_set(url.url, CURLUPART_FRAGMENT, nullptr, 0);
  std::optional<std::string> root = url.get(CURLUPART_URL);
  if (!root) return Err(RpcError::invalid_config("invalid base_url: no host"));
  root->pop_back();  // the "/" set above

  auto shared = std::make_shared<Shared>();
  shared->settings = std::move(settings);
  shared->url_prefix = *root + path;
  shared->transport = HttpTransport::create(executor, transport_scheme, kMaxAnswerBytes);
  return Client(std::move(shared));
}

std::string Client::procedure_url(std::string_view procedure) const {
  return shared_->url_prefix + std::string(procedure);
}

boost::asio::awaitable<Result<Client::Answer, RpcError>> Client::unary(std::string_view procedure,
                                                                       std::string message,
                                                                       CallOptions options) {
  auto shared = shared_;  // the call keeps what it uses
  std::chrono::nanoseconds timeout = options.timeout.value_or(shared->settings.timeout);
  HttpRequest request =
      connect_unary_request(procedure_url(procedure), std::move(message), timeout);
  for (auto& field : options.headers) request.headers.push_back(std::move(field));
  auto now = std::chrono::steady_clock::now();
  auto deadline =
      timeout < std::chrono::steady_clock::time_point::max() - now
          ? now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout)
          : std::chrono::steady_clock::time_point::max();
  ExchangeResult result = co_await shared->transport->exchange(std::move(request), deadline);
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
  co_return with_status(decode_empty_answer(kRegisterCodebasePath, answer->message),
                        answer->http_status);
}

boost::asio::awaitable<Result<CreatePackfileUploadSuccess, RpcError>>
Client::create_packfile_upload(std::string codebase_id, std::string pack_id, std::string sha256,
                               uint64_t size) {
  auto answer =
      co_await unary(kCreatePackfileUploadPath,
                     encode_create_packfile_upload(codebase_id, pack_id, sha256, size), {});
  if (!answer) co_return Err(std::move(answer.error()));
  co_return with_status(decode_create_packfile_upload(answer->message), answer->http_status);
}

boost::asio::awaitable<Result<void, RpcError>> Client::upload_packfile_chunk(
    std::string codebase_id, std::string upload_id, uint32_t chunk_index,
    std::shared_ptr<const std::string> chunk) {
  std::string message = encode_upload_packfile_chunk(codebase_id, upload_id, chunk_index, *chunk);
  chunk.reset();
  auto answer = co_await unary(kUploadPackfileChunkPath, std::move(message), {});
  if (!answer) co_return Err(std::move(answer.error()));
  co_return with_status(decode_empty_answer(kUploadPackfileChunkPath, answer->message),
                        answer->http_status);
}

boost::asio::awaitable<Result<void, RpcError>> Client::complete_packfile_upload_direct_chunked(
    std::string codebase_id, std::string upload_id) {
  auto answer = co_await unary(kCompletePackfileUploadPath,
                               encode_complete_packfile_upload(codebase_id, upload_id), {});
  if (!answer) co_return Err(std::move(answer.error()));
  co_return with_status(decode_empty_answer(kCompletePackfileUploadPath, answer->message),
                        answer->http_status);
}

}  // namespace vorlan::upload
