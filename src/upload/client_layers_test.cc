// The request layers, the chunk policy and cancellation against the real test server.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <set>
#include <thread>

#include "src/base/cancellation_token.h"
#include "src/upload/client.h"
#include "src/upload/connect_unary.h"
#include "src/upload/request_layers.h"
#include "src/upload/text_checks_test.h"
#include "src/upload/upload_call.h"
#include "tests/support/asio_run.h"
#include "tests/support/test_backend.h"

namespace vorlan::upload {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::run_awaitable;
using testing::TestBackend;

constexpr std::string_view kCodebase = "0b3e5a52-3c4d-4f51-9a2b-8d7c6e5f4a31";
constexpr uint64_t kMiB = 1'048'576;

struct Slots {
  std::shared_ptr<AuthSlot> auth = std::make_shared<AuthSlot>(auth::build_header("t"));
  std::shared_ptr<HeaderSlot> headers;
};

class ClientLayersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend().running());
    reset();
  }
  // Forgets what the server recorded; upload "u" is open again.
  static void reset() {
    backend().reset();
    backend().open_upload("u");
  }
  static TestBackend& backend() { return TestBackend::shared(); }

  Client make_client(const std::string& url, bool throttle, const Slots& slots) {
    auto client = Client::create(
        io_.get_executor(), ClientSettings{.base_url = url, .upload_throttle = throttle},
        ClientContext{.authorization = slots.auth, .headers = slots.headers});
    EXPECT_TRUE(client.has_value()) << client.error().debug();
    return std::move(*client);
  }
  Result<void, RpcError> chunk(Client& client, size_t bytes, uint32_t index = 0) {
    return run_awaitable(
        io_, client.upload_packfile_chunk(std::string(kCodebase), "u", index,
                                          std::make_shared<const std::string>(bytes, 'x')));
  }
  // An estimate whose next limit is 78,643 bytes per second.
  static void seed(Client& client) {
    std::lock_guard lock(client.throttle()->mu);
    client.throttle()->estimate.record_chunk_success(std::chrono::system_clock::now(), 2 * kMiB, 0,
                                                     std::chrono::seconds(4));
  }

  asio::io_context io_;
};

// Every request carries a fresh request id, the authorisation value and the extra headers of the
// moment; values swapped into the slots apply from the next request on the same connection.
TEST_F(ClientLayersTest, HeadersAndAuthorisation) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    reset();
    Slots slots;
    slots.headers = RequestHeaders::create({{"x-editor", "1"}})->slot();
    Client client = make_client(tls ? backend().https_url() : backend().http_url(), true, slots);
    auto call = [&] {
      auto r = run_awaitable(io_, client.register_codebase(std::string(kCodebase), "/p", 1, 1));
      EXPECT_TRUE(r.has_value()) << r.error().debug();
    };
    call();
    call();
    slots.headers->store({{"x-editor", "2"}, {"connect-timeout-ms", "5000"}});
    slots.auth->store(auth::build_header("a\nb"));
    call();
    slots.auth->store(auth::build_header("a\tb"));
    call();
    ASSERT_TRUE(chunk(client, 10).has_value());

    json calls = backend().calls(5);
    ASSERT_EQ(calls.size(), 5u);
    const struct {
      std::string editor, authorization, timeout;
    } expected[] = {
        // The bare "Bearer " as the server reads it: HTTP/1.1 drops the trailing white space; an
        // HTTP/2 server drops the whole field, which may not end in white space there.
        {"1", "Bearer t", "30000"},          {"1", "Bearer t", "30000"},
        {"2", tls ? "-" : "Bearer", "5000"}, {"2", "Bearer a\tb", "5000"},
        {"2", "Bearer a\tb", "5000"},
    };
    std::set<std::string> ids;
    for (size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(i);
      const json& h = calls[i]["headers"];
      EXPECT_EQ(calls[i]["connection"], calls[0]["connection"]);
      EXPECT_EQ(h.value("x-editor", "-"), expected[i].editor) << h.dump();
      EXPECT_EQ(h.value("authorization", "-"), expected[i].authorization);
      EXPECT_EQ(h.value("connect-timeout-ms", "-"), expected[i].timeout);
      EXPECT_FALSE(h.contains("x-quokka-codebase-snapshot-rate-limit"));
      std::string id = h.value("x-request-id", "");
      EXPECT_TRUE(testing_support::is_lower_uuid4(id)) << id;
      ids.insert(id);
    }
    EXPECT_EQ(ids.size(), calls.size());
  }
}

// A paced body arrives in frames of about 1 KiB every 50 ms at rate 20,480, the first at once and
// the last after size / rate (3 s, so that a stalled tick on a busy machine stays within the
// bound); a rate header that names no rate leaves the body unpaced; none of them reaches the
// server.
TEST_F(ClientLayersTest, PacedBodyArrivesInFrames) {
  Slots slots;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    Client client = make_client(tls ? backend().https_url() : backend().http_url(), false, slots);
    const struct {
      std::string rate;
      size_t bytes;
      bool paced;
    } rows[] = {{"20480", 60 * 1024, true},
                {"12a", 20 * 1024, false},
                {"0", 20 * 1024, false},
                {"20480", 0, false}};
    for (const auto& row : rows) {
      SCOPED_TRACE(row.rate + " " + std::to_string(row.bytes));
      std::string message = row.bytes == 0 ? std::string()
                                           : encode_upload_packfile_chunk(
                                                 kCodebase, "u", 0, std::string(row.bytes, 'x'));
      const double expected_ms = double(message.size()) / 20480 * 1000;
      json call;
      // A machine busy enough to stall the program or the server for more than a frame skews
      // one measurement; the timing has to hold in one of three.
      for (int attempt = 0; attempt < 3; ++attempt) {
        reset();
        CallOptions options;
        options.headers = {{"x-quokka-codebase-snapshot-rate-limit", row.rate}};
        std::string_view procedure =
            row.bytes == 0 ? kRegisterCodebasePath : kUploadPackfileChunkPath;
        auto answer = run_awaitable(io_, client.unary(procedure, message, options));
        ASSERT_TRUE(answer.has_value()) << answer.error().debug();
        call = backend().calls(1)[0];
        if (!row.paced) break;
        double arrived = call["arrivedMs"].get<double>();
        double spread = call["pieces"].back()[0].get<double>() - arrived;
        double first_gap = call["pieces"][0][0].get<double>() - arrived;
        // A stalled reader also takes several frames in one piece.
        size_t biggest = 0;
        for (const json& p : call["pieces"])
          biggest = std::max<size_t>(biggest, p[1].get<size_t>());
        if (std::abs(spread - expected_ms) <= expected_ms * 0.1 && first_gap < 100.0 &&
            biggest <= 2048) {
          break;
        }
      }
      EXPECT_FALSE(call["headers"].contains("x-quokka-codebase-snapshot-rate-limit"));
      if (row.bytes == 0) {
        EXPECT_LT(call["endedMs"].get<double>() - call["arrivedMs"].get<double>(), 200.0);
        continue;
      }
      const json& pieces = call["pieces"];
      ASSERT_GE(pieces.size(), 1u);
      double first = pieces[0][0], last = pieces[pieces.size() - 1][0];
      if (!row.paced) {
        EXPECT_LT(last - first, 200.0);
        continue;
      }
      // At once: well before the second frame, even on a busy machine.
      EXPECT_LT(first - call["arrivedMs"].get<double>(), 100.0);
      EXPECT_NEAR(last - call["arrivedMs"].get<double>(), expected_ms, expected_ms * 0.1);
      EXPECT_GE(pieces.size(), 50u);
      size_t biggest = 0;
      for (const json& p : pieces) biggest = std::max<size_t>(biggest, p[1].get<size_t>());
      EXPECT_LE(biggest, 2048u);
      EXPECT_EQ(call["bodyBytes"], message.size());
    }
  }
}

// With the throttle, a chunk after a seeded estimate goes out paced at 15 % of the rate, with its
// own deadline announced, and is counted as a limited send.
TEST_F(ClientLayersTest, ThrottledChunkIsPacedByTheEstimate) {
  Slots slots;
  Client client = make_client(backend().http_url(), true, slots);
  seed(client);
  const double expected_ms = (240.0 * 1024 + 50) / 78'643 * 1000;
  json call;
  double spread = 0;
  int sends = 0;
  // The timing has to hold in one of three sends (see PacedBodyArrivesInFrames).
  for (; sends < 3;) {
    reset();
    ++sends;
    ASSERT_TRUE(chunk(client, 240 * 1024).has_value());
    call = backend().calls(1)[0];
    spread = call["pieces"].back()[0].get<double>() - call["arrivedMs"].get<double>();
    if (std::abs(spread - expected_ms) <= expected_ms * 0.1) break;
  }
  EXPECT_NEAR(spread, expected_ms, expected_ms * 0.1);
  EXPECT_EQ(call["headers"]["connect-timeout-ms"],
            connect_timeout_ms(*chunk_call_plan(true, 78'643, 240 * 1024).timeout));
  EXPECT_FALSE(call["headers"].contains("x-quokka-codebase-snapshot-rate-limit"));
  std::lock_guard lock(client.throttle()->mu);
  EXPECT_EQ(client.throttle()->estimate.limited_count(), uint32_t(sends));
}

// Deadline failures set the probe (a limited chunk's stays DeadlineExceeded, an unlimited one's
// becomes UnlimitedChunkTimeout); any other failure leaves the estimate as it was.
TEST_F(ClientLayersTest, ChunkFailuresAndTheEstimate) {
  Slots slots;
  Client client = make_client(backend().http_url(), true, slots);
  seed(client);
  auto estimate = [&] {
    std::lock_guard lock(client.throttle()->mu);
    return client.throttle()->estimate;
  };
  const ThroughputEstimate seeded = estimate();

  backend().add_rule("UploadPackfileChunk", {{"connectError", {{"code", "unavailable"}}}}, 1);
  auto other = chunk(client, 100);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind, RpcErrorKind::kUnavailable);
  EXPECT_EQ(estimate(), seeded);

  backend().add_rule("UploadPackfileChunk",
                     {{"connectError", {{"code", "deadline_exceeded"}, {"message", "slow"}}}}, 2);
  auto limited = chunk(client, 100);
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().kind, RpcErrorKind::kDeadlineExceeded);
  EXPECT_TRUE(estimate().probe_unlimited());
  auto unlimited = chunk(client, 100);  // the probe makes it unlimited
  ASSERT_FALSE(unlimited.has_value());
  EXPECT_EQ(unlimited.error().kind, RpcErrorKind::kUnlimitedChunkTimeout);
  EXPECT_EQ(unlimited.error().message, "slow");
  EXPECT_TRUE(estimate().probe_unlimited());
  EXPECT_EQ(estimate().rate(), seeded.rate());

  json calls = backend().calls(3);
  EXPECT_EQ(calls[1]["headers"]["connect-timeout-ms"], "60000");
}

// A token fired before the call sends nothing; one fired during a paced chunk abandons the
// request, gives the permit back and leaves the estimate as it was. Chunk calls of clones take
// turns.
TEST_F(ClientLayersTest, CancellationAndOneChunkAtATime) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    reset();
    Slots slots;
    Client client = make_client(tls ? backend().https_url() : backend().http_url(), true, slots);
    seed(client);
    ThroughputEstimate seeded;
    {
      std::lock_guard lock(client.throttle()->mu);
      seeded = client.throttle()->estimate;
    }

    base::CancellationToken fired(io_.get_executor());
    fired.cancel();
    auto before = run_awaitable(
        io_,
        with_cancellation(fired, client.register_codebase(std::string(kCodebase), "/p", 1, 1)));
    ASSERT_FALSE(before.has_value());
    EXPECT_EQ(before.error().kind, UploadCallError::Kind::kCancelled);

    // 200 KiB at 78,643 bytes per second takes over 2 s; the token fires once the chunk is at
    // the server.
    base::CancellationToken token(io_.get_executor());
    std::thread watcher([&] {
      EXPECT_TRUE(backend().wait_inflight("UploadPackfileChunk"));
      asio::post(io_, [token]() mutable { token.cancel(); });
    });
    auto during = run_awaitable(
        io_, with_cancellation(token, client.upload_packfile_chunk(
                                          std::string(kCodebase), "u", 0,
                                          std::make_shared<const std::string>(200 * 1024, 'x'))));
    watcher.join();
    ASSERT_FALSE(during.has_value());
    EXPECT_EQ(during.error().kind, UploadCallError::Kind::kCancelled);
    EXPECT_FALSE(client.throttle()->semaphore.held());
    {
      std::lock_guard lock(client.throttle()->mu);
      EXPECT_EQ(client.throttle()->estimate, seeded);
    }
    // The permit is back: the next chunk call goes out at once (a small chunk, one frame).
    ASSERT_TRUE(chunk(client, 1000).has_value());
    json calls = backend().calls(2);
    ASSERT_EQ(calls.size(), 2u);  // the call whose token fired first never left
    size_t aborted = calls[0].value("aborted", false) ? 0 : 1;
    EXPECT_EQ(calls[aborted]["method"], "UploadPackfileChunk");
    EXPECT_EQ(calls[aborted]["aborted"], true);
    EXPECT_EQ(calls[1 - aborted]["status"], 200);

    // Two chunk calls of clones at once: the second starts after the first ended.
    reset();
    Client clone = client;
    int done = 0;
    auto send = [&](Client c, uint32_t index) -> asio::awaitable<void> {
      auto r = co_await c.upload_packfile_chunk(std::string(kCodebase), "u", index,
                                                std::make_shared<const std::string>(8 * 1024, 'x'));
      EXPECT_TRUE(r.has_value()) << r.error().debug();
      ++done;
    };
    asio::co_spawn(io_, send(client, 0), asio::detached);
    asio::co_spawn(io_, send(clone, 1), asio::detached);
    io_.restart();
    while (done < 2) io_.run_one();
    calls = backend().calls(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_GE(calls[1]["arrivedMs"].get<double>(), calls[0]["endedMs"].get<double>());
  }
}

}  // namespace
}  // namespace vorlan::upload
