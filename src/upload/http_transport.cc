#include "src/upload/http_transport.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace vorlan::upload {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr long kIdleConnectionSeconds = 90;
constexpr long kSecondAddressMs = 300;
// A tick taken later than this after its due time moves the next one to the following
// multiple of the interval instead of one interval on.
constexpr auto kLateTick = std::chrono::milliseconds(5);
// curl's timer is left armed when a deadline it names again lies within this of the armed one.
constexpr auto kTimerSlack = std::chrono::milliseconds(1);
// The header and trailer lines of one exchange's answers, counted together; a Connect answer
// needs a few hundred bytes. libcurl bounds a header block but not the trailers after a chunked
// body, which a hostile server can send without end.
constexpr size_t kMaxHeaderBytes = 256 * 1024;
// Unpaced bodies go out in blocks of this size; paced frames are at most 64 KiB.
constexpr long kUploadBufferBytes = 512 * 1024;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("curl_global_init failed");
    }
  });
}

// Trust exactly OpenSSL's default verify paths; curl's own built-in bundle is switched off.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void*) {
  if (SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

bool valid_header_text(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == 0; });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// One socket curl asked us to watch, on a duplicate of its descriptor: curl closes its own
// descriptor whenever it likes, and ours can never be confused with a later socket of the same
// number.
struct Watch {
  Watch(asio::any_io_executor ex, curl_socket_t s, int dup_fd) : fd(s), desc(ex, dup_fd) {}
  curl_socket_t fd;
  asio::posix::stream_descriptor desc;
  int want = 0;  // CURL_POLL_IN, CURL_POLL_OUT or both
  bool reading = false, writing = false, closed = false;
};

}  // namespace

// One exchange in flight.
struct Transfer {
  explicit Transfer(asio::any_io_executor ex)
      : pace_timer(ex), deadline_timer(ex), connect_timer(ex), done(ex, Clock::time_point::max()) {}

  std::shared_ptr<HttpTransport> transport;  // kept alive while the exchange runs
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  HttpRequest request;
  HttpResponse response;
  size_t max_response = 0;
  size_t header_bytes = 0;  // of every header and trailer line received
  bool headers_too_large = false;
  // The body: `sent` bytes of it handed to curl so far.
  uint64_t sent = 0;
  // Attempts curl made at sending the request, and whether it was refused another one because
  // the body, or part of it, had gone out already.
  int attempts = 0;
  bool resend_refused = false;
  // Body pacing.
  uint64_t frame_left = 0;
  Clock::time_point next_due;
  asio::steady_timer pace_timer;
  bool pace_armed = false;
  asio::steady_timer deadline_timer;
  asio::steady_timer connect_timer;
  // The sockets curl opened for this exchange, each with its inode, which tells whether the
  // descriptor still names that socket.
  std::vector<std::pair<curl_socket_t, ino_t>> sockets;
  bool finished = false;
  ExchangeResult result;
  // Never expires: finishing the transfer cancels it, which wakes the exchange's coroutine.
  asio::steady_timer done;
};

struct HttpTransport::State {
  State(asio::any_io_executor ex, Scheme s, size_t max, ConnectBounds bounds)
      : executor(ex), scheme(s), max_response(max), connect_bounds(bounds), timer(ex) {}

  asio::any_io_executor executor;
  Scheme scheme;
  size_t max_response;
  ConnectBounds connect_bounds;
  CURLM* multi = nullptr;
  // curl's one timer. curl names the same deadline again after most calls; while `timer` is
  // armed for it, `timer_due` holds it, and the timer is left as it is instead of re-arming the
  // reactor's clock each time.
  asio::steady_timer timer;
  std::optional<Clock::time_point> timer_due;
  bool run_now_posted = false;  // a zero timeout's call is posted and not yet run
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers;
  HttpTransport* owner = nullptr;

  // curl callbacks.
  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*);
  static int on_timer(CURLM*, long timeout_ms, void* userp);
  static size_t on_header(char* data, size_t size, size_t n, void* userp);
  static size_t on_write(char* data, size_t size, size_t n, void* userp);
  static size_t on_read(char* buffer, size_t size, size_t n, void* userp);
  static int on_seek(void* userp, curl_off_t offset, int origin);
  static int on_prereq(void* userp, char*, char*, int, int);
  static int on_sockopt(void* userp, curl_socket_t fd, curlsocktype purpose);

  void arm(const std::shared_ptr<Watch>& w);
  void action(curl_socket_t fd, int mask);
  void drain_messages();
  std::shared_ptr<Transfer> start(std::shared_ptr<HttpTransport> self, HttpRequest request,
                                  Clock::time_point deadline);
  void finish(const std::shared_ptr<Transfer>& t, ExchangeResult result);
  void complete(const std::shared_ptr<Transfer>& t, CURLcode rc);
  void arm_pace_timer(const std::shared_ptr<Transfer>& t);
};

std::shared_ptr<HttpTransport> HttpTransport::create(asio::any_io_executor executor, Scheme scheme,
                                                     size_t max_response_bytes,
                                                     ConnectBounds connect_bounds) {
  init_curl_once();
  auto state = std::make_unique<State>(executor, scheme, max_response_bytes, connect_bounds);
  state->multi = curl_multi_init();
  if (state->multi == nullptr) throw std::runtime_error("curl_multi_init failed");
  std::shared_ptr<HttpTransport> t(new HttpTransport(std::move(state)));
  State* s = t->state_.get();
  s->owner = t.get();
  curl_multi_setopt(s->multi, CURLMOPT_SOCKETFUNCTION, &State::on_socket);
  curl_multi_setopt(s->multi, CURLMOPT_SOCKETDATA, s);
  curl_multi_setopt(s->multi, CURLMOPT_TIMERFUNCTION, &State::on_timer);
  curl_multi_setopt(s->multi, CURLMOPT_TIMERDATA, s);
  curl_multi_setopt(s->multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
  return t;
}

HttpTransport::HttpTransport(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpTransport::~HttpTransport() {
  State& s = *state_;
  s.timer.cancel();
  for (auto& [easy, t] : s.transfers) {
    curl_multi_remove_handle(s.multi, easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(t->header_list);
  }
  s.transfers.clear();
  curl_multi_cleanup(s.multi);
  for (auto& [fd, w] : s.watches) {
    w->closed = true;
    boost::system::error_code ignored;
    w->desc.close(ignored);
  }
  s.watches.clear();
}

asio::any_io_executor HttpTransport::executor() const { return state_->executor; }

asio::awaitable<ExchangeResult> HttpTransport::exchange(HttpRequest request,
                                                        Clock::time_point deadline) {
  std::shared_ptr<Transfer> t = state_->start(shared_from_this(), std::move(request), deadline);
  while (!t->finished) {
    boost::system::error_code ec;
    co_await t->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!t->finished) {
      // Our caller cancelled the wait: the transfer goes, and so does the call.
      state_->finish(t, std::unexpected(ExchangeFailure{}));
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  co_return std::move(t->result);
}

int HttpTransport::State::on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  State& st = *static_cast<State*>(userp);
  auto it = st.watches.find(s);
  if (what == CURL_POLL_REMOVE) {
    if (it != st.watches.end()) {
      it->second->closed = true;
      boost::system::error_code ignored;
      it->second->desc.close(ignored);
      st.watches.erase(it);
    }
    return 0;
  }
  if (it == st.watches.end()) {
    int copy = fcntl(s, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return -1;
    it = st.watches.emplace(s, std::make_shared<Watch>(st.executor, s, copy)).first;
  }
  it->second->want = what;
  st.arm(it->second);
  return 0;
}

void HttpTransport::State::arm(const std::shared_ptr<Watch>& w) {
  std::weak_ptr<HttpTransport> owner_ref = owner->weak_from_this();
  auto wait = [this, owner_ref, w](asio::posix::descriptor_base::wait_type type, bool& busy,
                                   int mask) {
    busy = true;
    w->desc.async_wait(type, [this, owner_ref, w, &busy, mask](boost::system::error_code ec) {
      busy = false;
      if (ec || w->closed) return;
      auto alive = owner_ref.lock();
      if (!alive) return;
      if (w->want & (mask == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT)) action(w->fd, mask);
      if (!w->closed) arm(w);
    });
  };
  if ((w->want & CURL_POLL_IN) && !w->reading) {
    wait(asio::posix::descriptor_base::wait_read, w->reading, CURL_CSELECT_IN);
  }
  if ((w->want & CURL_POLL_OUT) && !w->writing) {
    wait(asio::posix::descriptor_base::wait_write, w->writing, CURL_CSELECT_OUT);
  }
}

int HttpTransport::State::on_timer(CURLM*, long timeout_ms, void* userp) {
  State& st = *static_cast<State*>(userp);
  if (timeout_ms < 0) {
    st.timer.cancel();
    st.timer_due.reset();
    return 0;
  }
  std::weak_ptr<HttpTransport> owner_ref = st.owner->weak_from_this();
  if (timeout_ms == 0) {
    // At once: a posted call, which leaves the reactor's clock alone. A timer still armed for
    // an earlier deadline stays; when it fires curl finds nothing due and names its deadline.
    if (!st.run_now_posted) {
      st.run_now_posted = true;
      asio::post(st.executor, [&st, owner_ref] {
        auto alive = owner_ref.lock();
        if (!alive) return;
        st.run_now_posted = false;
        st.action(CURL_SOCKET_TIMEOUT, 0);
      });
    }
    return 0;
  }
  // curl counts in whole milliseconds, so the same deadline named again lands within one.
  Clock::time_point due = Clock::now() + std::chrono::milliseconds(timeout_ms);
  if (st.timer_due && *st.timer_due >= due - kTimerSlack && *st.timer_due <= due + kTimerSlack) {
    return 0;
  }
  st.timer_due = due;
  st.timer.expires_at(due);
  st.timer.async_wait([&st, owner_ref](boost::system::error_code ec) {
    if (ec) return;
    auto alive = owner_ref.lock();
    if (!alive) return;
    st.timer_due.reset();
    st.action(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

void HttpTransport::State::action(curl_socket_t fd, int mask) {
  int running = 0;
  curl_multi_socket_action(multi, fd, mask, &running);
  drain_messages();
}

void HttpTransport::State::drain_messages() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    auto it = transfers.find(m->easy_handle);
    if (it == transfers.end()) continue;
    std::shared_ptr<Transfer> t = it->second;  // finishing removes the map's reference
    complete(t, m->data.result);
  }
}

size_t HttpTransport::State::on_header(char* data, size_t size, size_t n, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  std::string_view line(data, size * n);
  t.header_bytes += line.size();
  if (t.header_bytes > kMaxHeaderBytes) {
    t.headers_too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  if (line.starts_with("HTTP/")) {
    // A new answer starts (an informational one may come first): forget what came before.
    t.response.headers.clear();
    return line.size();
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  t.response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                  std::string(trim(line.substr(colon + 1))));
  return line.size();
}

size_t HttpTransport::State::on_write(char* data, size_t size, size_t n, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  size_t bytes = size * n;
  if (t.response.body.size() + bytes > t.max_response) {
    t.response.body.append(data, t.max_response - t.response.body.size());
    t.response.body_cut = true;
    return 0;  // stop reading: curl ends the transfer with a write error
  }
  t.response.body.append(data, bytes);
  return bytes;
}

size_t HttpTransport::State::on_read(char* buffer, size_t size, size_t n, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  const std::string& body = *t.request.body;
  if (t.sent >= body.size()) return 0;
  if (!t.request.pacing) {
    size_t bytes = std::min<uint64_t>(size * n, body.size() - t.sent);
    std::memcpy(buffer, body.data() + t.sent, bytes);
    t.sent += bytes;
    return bytes;
  }
  if (t.frame_left == 0) {
    const Pacing& pacing = *t.request.pacing;
    Clock::time_point now = Clock::now();
    if (now < t.next_due) {
      // The timer resumes the transfer when the next tick is due.
      auto shared = t.transport->state_->transfers.at(t.easy);
      t.transport->state_->arm_pace_timer(shared);
      return CURL_READFUNC_PAUSE;
    }
    if (now - t.next_due > kLateTick) {
      auto missed = (now - t.next_due) / pacing.interval;
      t.next_due += (missed + 1) * pacing.interval;
    } else {
      t.next_due += pacing.interval;
    }
    t.frame_left = std::min<uint64_t>(pacing.chunk, body.size() - t.sent);
  }
  size_t bytes = std::min<uint64_t>(size * n, t.frame_left);
  std::memcpy(buffer, body.data() + t.sent, bytes);
  t.sent += bytes;
  t.frame_left -= bytes;
  return bytes;
}

// curl rewinds the body to send the request again, on a fresh connection, when a reused one
// closed before any answer arrived. Part of the body has gone out then, and the server may have
// acted on the request: the call fails instead, and retrying it is the caller's decision.
int HttpTransport::State::on_seek(void* userp, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(userp);
  if (offset == 0 && origin == SEEK_SET && t.sent == 0) return CURL_SEEKFUNC_OK;
  t.resend_refused = true;
  return CURL_SEEKFUNC_CANTSEEK;
}

// Called before every attempt at sending the request. A second attempt goes ahead only when
// no byte of the body was handed to curl: not even buffered, as it would not be read again. An
// empty body gives no such sign, so its request is never sent twice.
int HttpTransport::State::on_prereq(void* userp, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(userp);
  if (++t.attempts > 1 && (t.sent > 0 || t.request.body->empty())) {
    t.resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

int HttpTransport::State::on_sockopt(void* userp, curl_socket_t fd, curlsocktype purpose) {
  auto& t = *static_cast<Transfer*>(userp);
  struct stat st {};
  if (purpose == CURLSOCKTYPE_IPCXN && fstat(fd, &st) == 0) t.sockets.emplace_back(fd, st.st_ino);
  return CURL_SOCKOPT_OK;
}

// True when a socket curl opened for `t` has its TCP connection established.
static bool tcp_connected(const Transfer& t) {
  for (const auto& [fd, inode] : t.sockets) {
    struct stat st {};
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (fstat(fd, &st) == 0 && st.st_ino == inode &&
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
      return true;
    }
  }
  return false;
}

void HttpTransport::State::arm_pace_timer(const std::shared_ptr<Transfer>& t) {
  if (t->pace_armed) return;
  t->pace_armed = true;
  t->pace_timer.expires_at(t->next_due);
  std::weak_ptr<Transfer> weak = t;
  t->pace_timer.async_wait([weak](boost::system::error_code ec) {
    auto transfer = weak.lock();
    if (!transfer) return;
    transfer->pace_armed = false;
    if (ec || transfer->finished) return;
    curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
    // Resuming may have finished the transfer already.
    transfer->transport->state_->drain_messages();
  });
}

std::shared_ptr<Transfer> HttpTransport::State::start(std::shared_ptr<HttpTransport> self,
                                                      HttpRequest request,
                                                      Clock::time_point deadline) {
  auto t = std::make_shared<Transfer>(executor);
  t->transport = std::move(self);
  t->request = std::move(request);
  t->max_response = max_response;

  for (const auto& [name, value] : t->request.headers) {
    if (name.empty() || !valid_header_text(name) || !valid_header_text(value)) {
      finish(t, std::unexpected(ExchangeFailure{
                    .message = fmt::format("invalid request header {}", quote_text(name))}));
      return t;
    }
  }
  t->easy = curl_easy_init();
  if (t->easy == nullptr) throw std::runtime_error("curl_easy_init failed");
  CURL* e = t->easy;
  // Headers as given; curl adds none of its own accept, expect or content-type lines.
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(t->header_list, line.c_str());
    if (next == nullptr) throw std::bad_alloc();
    t->header_list = next;
  };
  for (const auto& [name, value] : t->request.headers) {
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  add_header("Expect:");
  if (!find_header(t->request.headers, "accept")) add_header("Accept:");

  const std::string& body = *t->request.body;
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_URL, t->request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  curl_easy_setopt(e, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, kSecondAddressMs);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(connect_bounds.establish.count()));
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &State::on_sockopt);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &State::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &State::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
  // Every body is read through the callback, never given as POSTFIELDS, which curl would send
  // again whole on its own after a reused connection closed.
  if (t->request.pacing) t->next_due = Clock::now();  // the first frame goes at once
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &State::on_read);
  curl_easy_setopt(e, CURLOPT_READDATA, t.get());
  curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &State::on_seek);
  curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &State::on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  if (scheme == Scheme::kHttps) {
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_SSLVERSION,
                     long(CURL_SSLVERSION_TLSv1_2) | long(CURL_SSLVERSION_MAX_TLSv1_3));
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
  } else {
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  }

  transfers.emplace(e, t);
  std::weak_ptr<Transfer> weak = t;
  t->deadline_timer.expires_at(deadline);
  t->deadline_timer.async_wait([this, weak](boost::system::error_code ec) {
    auto transfer = weak.lock();
    if (ec || !transfer) return;
    finish(transfer, std::unexpected(ExchangeFailure{.kind = ExchangeFailure::Kind::kDeadline}));
  });
  // curl bounds the whole set-up (TCP and TLS) by one timeout; the TCP part has its own bound,
  // checked on the sockets curl opened, as curl counts a connection as made only once its TLS
  // handshake is done.
  t->connect_timer.expires_after(connect_bounds.tcp);
  t->connect_timer.async_wait([this, weak](boost::system::error_code ec) {
    auto transfer = weak.lock();
    if (ec || !transfer || transfer->finished) return;
    curl_off_t connected = 0, pretransfer = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(transfer->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (connected == 0 && pretransfer == 0 && !tcp_connected(*transfer)) {
      finish(transfer, std::unexpected(ExchangeFailure{
                           .message = fmt::format("TCP connection not established within {} ms",
                                                  connect_bounds.tcp.count())}));
    }
  });
  if (CURLMcode rc = curl_multi_add_handle(multi, e); rc != CURLM_OK) {
    finish(t, std::unexpected(ExchangeFailure{.message = curl_multi_strerror(rc)}));
  }
  return t;
}

void HttpTransport::State::complete(const std::shared_ptr<Transfer>& t, CURLcode rc) {
  if (rc == CURLE_OK ||
      (rc == CURLE_WRITE_ERROR && t->response.body_cut && !t->headers_too_large)) {
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->response.status);
    long version = 0;
    curl_easy_getinfo(t->easy, CURLINFO_HTTP_VERSION, &version);
    t->response.version = version == CURL_HTTP_VERSION_2_0   ? HttpVersion::kHttp2
                          : version == CURL_HTTP_VERSION_1_1 ? HttpVersion::kHttp1_1
                                                             : HttpVersion::kUnknown;
    HttpResponse response = std::move(t->response);
    finish(t, std::move(response));
    return;
  }
  std::string message = t->error[0] != 0 ? std::string(t->error) : curl_easy_strerror(rc);
  if (t->headers_too_large) {
    message = fmt::format("answer header and trailer lines exceed {} bytes", kMaxHeaderBytes);
  }
  if (t->resend_refused) {
    message =
        fmt::format("connection lost after the request was sent ({}); not sent again", message);
  }
  finish(t, std::unexpected(ExchangeFailure{.message = std::move(message)}));
}

void HttpTransport::State::finish(const std::shared_ptr<Transfer>& t, ExchangeResult result) {
  if (t->finished) return;
  t->finished = true;
  if (t->easy != nullptr) {
    transfers.erase(t->easy);
    curl_multi_remove_handle(multi, t->easy);
    curl_easy_cleanup(t->easy);
    t->easy = nullptr;
  }
  curl_slist_free_all(t->header_list);
  t->header_list = nullptr;
  t->pace_timer.cancel();
  t->deadline_timer.cancel();
  t->connect_timer.cancel();
  t->result = std::move(result);
  t->transport.reset();
  t->done.cancel();  // wakes the exchange, through the executor
}

}  // namespace vorlan::upload
