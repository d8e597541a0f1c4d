// One codebase's upload turn over a stand-in manager against the real test server.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <thread>

#include "src/upload/stand_in_manager_test.h"
#include "src/upload/uploader.h"
#include "tests/support/asio_run.h"
#include "tests/support/test_backend.h"

namespace vorlan::upload {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::run_awaitable;
using testing::TestBackend;
using testing_support::StandInManager;
using K = manager::CodebaseKind;

const std::string kUuid = "0b3e5a52-3c4d-4f51-9a2b-8d7c6e5f4a31";

manager::CodebaseSpec codebase_of(std::string uuid, K kind = K::kKind1, uint8_t environment = 1) {
  return manager::CodebaseSpec{.codebase_uuid = std::move(uuid),
                               .path = "/src/a b",
                               .environment = environment,
                               .kind = kind};
}

std::vector<std::string> methods(const json& calls) {
  std::vector<std::string> out;
  for (const json& c : calls) out.push_back(c["method"]);
  return out;
}

class UploaderFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend().running());
    backend().reset();
    manager_ = std::make_shared<StandInManager>(root_.path());
    uploader_ = std::make_unique<Uploader>(manager_, backend().http_url(), pool_);
  }
  static TestBackend& backend() { return TestBackend::shared(); }

  Client client() {
    auto c =
        Client::create(io_.get_executor(),
                       ClientSettings{.base_url = backend().http_url(), .upload_throttle = true},
                       ClientContext{.authorization = std::make_shared<AuthSlot>("Bearer t"),
                                     .headers = std::make_shared<HeaderSlot>(HeaderList{})});
    return std::move(*c);
  }
  bool turn(const manager::CodebaseSpec& codebase, bool ignore_backoff = false,
            std::optional<base::CancellationToken> token = std::nullopt) {
    if (!token) token.emplace(io_.get_executor());
    return run_awaitable(io_,
                         uploader_->process_codebase(client(), codebase, *token, ignore_backoff));
  }
  // The methods the server saw, once it has seen `n` calls.
  std::vector<std::string> seen(size_t n) { return methods(backend().calls(n)); }

  asio::io_context io_;
  base::BlockingPool pool_{"upload-test", 2};
  vorlan::testing::TempDir root_;
  std::shared_ptr<StandInManager> manager_;
  std::unique_ptr<Uploader> uploader_;
};

const std::vector<std::string> kAllCalls = {"RegisterCodebase", "CreatePackfileUpload",
                                            "UploadPackfileChunk", "CompletePackfileUpload"};

// Every way a turn can end, with what it sent, what it booked and that the staged pack is gone.
TEST_F(UploaderFlowTest, TurnOutcomes) {
  struct Rule {
    std::string method;
    json rule;
  };
  enum class Booked { kDone, kRetry, kRateLimited, kPermanent };
  struct Row {
    std::string name;
    std::vector<Rule> rules;
    std::vector<std::string> calls;
    Booked booked;
    bool registered = true;
    bool marked = false;
    std::optional<uint64_t> recorded_size = std::nullopt;  // a staged file shorter than this
    bool missing_file = false;
    std::optional<manager::AdvanceResult> mark = std::nullopt;
    bool mark_fails = false;
  };
  auto create = [](json answer) { return Rule{"CreatePackfileUpload", {{"create", answer}}}; };
  auto chunked = [&](uint64_t size) {
    return create({{"uploadRequired", {{"uploadId", "up-1"}, {"chunkSize", size}}}});
  };
  auto error = [](std::string method, std::string code) {
    return Rule{method, {{"connectError", {{"code", code}, {"message", code}}}}};
  };
  auto raw = [](std::string method, int status, json headers, std::string body) {
    return Rule{method, {{"raw", {{"status", status}, {"headers", headers}, {"body", body}}}}};
  };
  const std::vector<std::string> chunks3 = {"RegisterCodebase",    "CreatePackfileUpload",
                                            "UploadPackfileChunk", "UploadPackfileChunk",
                                            "UploadPackfileChunk", "CompletePackfileUpload"};
  const std::vector<std::string> until_create = {"RegisterCodebase", "CreatePackfileUpload"};
  const std::vector<Row> rows = {
      {"10 bytes in chunks of 4", {chunked(4)}, chunks3, Booked::kDone, true, true},
      {"chunk size 64 MiB", {chunked(67'108'864)}, kAllCalls, Booked::kDone, true, true},
      {"chunk size 1",
       {chunked(1)},
       [] {
         std::vector<std::string> v = {"RegisterCodebase", "CreatePackfileUpload"};
         for (int i = 0; i < 10; ++i) v.push_back("UploadPackfileChunk");
         v.push_back("CompletePackfileUpload");
         return v;
       }(),
       Booked::kDone,
       true,
       true},
      {"already uploaded",
       {create({{"alreadyUploaded", true}})},
       until_create,
       Booked::kDone,
       true,
       true},
      {"chunk size 0", {chunked(0)}, until_create, Booked::kPermanent},
      {"chunk size over 64 MiB", {chunked(67'108'865)}, until_create, Booked::kPermanent},
      {"register: 503",
       {raw("RegisterCodebase", 503, json::object(), "busy")},
       {"RegisterCodebase"},
       Booked::kRetry,
       false},
      {"register: 429 with a text body",
       {raw("RegisterCodebase", 429, json::object(), "slow")},
       {"RegisterCodebase"},
       Booked::kRateLimited,
       false},
      {"register: 429 with an empty body",
       {raw("RegisterCodebase", 429, json::object(), "")},
       {"RegisterCodebase"},
       Booked::kRateLimited,
       false},
      {"register: 429 declared gzip",
       {raw("RegisterCodebase", 429, {{"content-encoding", "gzip"}}, "slow")},
       {"RegisterCodebase"},
       Booked::kRateLimited,
       false},
      {"create: resource exhausted",
       {error("CreatePackfileUpload", "resource_exhausted")},
       until_create,
       Booked::kRateLimited},
      {"chunk: permission denied",
       {error("UploadPackfileChunk", "permission_denied")},
       {"RegisterCodebase", "CreatePackfileUpload", "UploadPackfileChunk"},
       Booked::kRetry,
       false},
      {"chunk: not found",
       {error("UploadPackfileChunk", "not_found")},
       {"RegisterCodebase", "CreatePackfileUpload", "UploadPackfileChunk"},
       Booked::kRetry,
       false},
      {"chunk: unauthenticated",
       {error("UploadPackfileChunk", "unauthenticated")},
       {"RegisterCodebase", "CreatePackfileUpload", "UploadPackfileChunk"},
       Booked::kRetry},
      {"complete: invalid argument",
       {error("CompletePackfileUpload", "invalid_argument")},
       kAllCalls,
       Booked::kPermanent},
      {"register: already exists",
       {error("RegisterCodebase", "already_exists")},
       {"RegisterCodebase"},
       Booked::kPermanent,
       false},
      {"staged pack shorter than its size", {}, until_create, Booked::kRetry, true, false, 20},
      // Removed by another program that uploaded the same pack: staged again, nothing left.
      {"staged pack missing", {}, until_create, Booked::kDone, true, false, std::nullopt, true},
      {"tip not on the chain",
       {},
       kAllCalls,
       Booked::kDone,
       true,
       true,
       std::nullopt,
       false,
       manager::AdvanceResult::kNotOnHead},
      {"tip already registered",
       {},
       kAllCalls,
       Booked::kDone,
       true,
       true,
       std::nullopt,
       false,
       manager::AdvanceResult::kAlreadyRegistered},
      {"mark fails",
       {},
       kAllCalls,
       Booked::kRetry,
       true,
       true,
       std::nullopt,
       false,
       std::nullopt,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    backend().reset();
    manager_->log.clear();
    uploader_ = std::make_unique<Uploader>(manager_, backend().http_url(), pool_);
    for (const Rule& r : row.rules) backend().add_rule(r.method, r.rule, 1);
    manager::PackfileResult pack = manager_->stage(kUuid, "0123456789", row.recorded_size);
    if (row.missing_file) std::filesystem::remove(pack.path);
    manager_->will_generate(pack);
    if (row.mark) manager_->will_mark(*row.mark);
    if (row.mark_fails) {
      manager_->will_mark(Err(manager::ManagerError(manager::WorkerChannelClosed{})));
    }

    bool done = turn(codebase_of(kUuid));
    EXPECT_EQ(done, row.booked == Booked::kDone);
    json calls = backend().calls(row.calls.size());
    EXPECT_EQ(methods(calls), row.calls);
    EXPECT_EQ(uploader_->registered().contains(kUuid), row.registered);
    EXPECT_EQ(uploader_->failed().contains(kUuid), row.booked == Booked::kPermanent);
    auto entry = uploader_->backoff().find(kUuid);
    bool retry = row.booked == Booked::kRetry || row.booked == Booked::kRateLimited;
    ASSERT_EQ(entry != uploader_->backoff().end(), retry);
    if (retry) {
      EXPECT_EQ(entry->second.attempts, 1u);
      EXPECT_EQ(entry->second.rate_limited, row.booked == Booked::kRateLimited);
    }
    bool marked = std::ranges::count(manager_->log, "mark " + kUuid + " " + pack.head.hex()) == 1;
    EXPECT_EQ(marked, row.marked);
    EXPECT_FALSE(std::filesystem::exists(pack.path));
    EXPECT_FALSE(std::filesystem::exists(pack.path.substr(0, pack.path.size() - 5) + ".idx"));
    EXPECT_EQ(std::ranges::count(manager_->log, "cleanup " + kUuid), 1);
    // After a success the turn looks for a next batch.
    EXPECT_EQ(manager_->log.back(), done ? "generate " + kUuid : "cleanup " + kUuid);

    if (!calls.empty() && calls[0].contains("request")) {
      const json& reg = calls[0];
      EXPECT_EQ(
          reg["request"],
          json({{"codebaseId", kUuid}, {"path", "/src/a b"}, {"kind", 1}, {"environment", 1}}));
    }
    if (row.name == "10 bytes in chunks of 4") {
      EXPECT_EQ(calls[1]["request"]["metadata"], json({{"packId", pack.pack_id.hex()},
                                                       {"sha256", hex_encode(pack.sha256)},
                                                       {"size", 10}}));
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(calls[2 + i]["request"]["chunkIndex"], i);
        EXPECT_EQ(calls[2 + i]["request"]["data"]["bytes"], i < 2 ? 4 : 2);
      }
      EXPECT_EQ(calls[5]["answer"]["verified"], true);
    }
  }
}

// Turns that end before any backend call.
TEST_F(UploaderFlowTest, TurnsWithoutCalls) {
  // Nothing to upload: done, no job but the generation; a back-off entry stays as it was.
  uploader_->apply_retry(kUuid, false, false,
                         std::chrono::steady_clock::now() - std::chrono::hours(1));
  EXPECT_TRUE(turn(codebase_of(kUuid)));
  EXPECT_EQ(manager_->log, std::vector<std::string>{"generate " + kUuid});
  EXPECT_EQ(uploader_->backoff().at(kUuid).attempts, 1u);

  // A failed generation: a retry, and nothing staged to clean up.
  manager_->log.clear();
  manager_->will_generate(Err(manager::ManagerError(manager::WorkerChannelClosed{})));
  EXPECT_FALSE(turn(codebase_of(kUuid), /*ignore_backoff=*/true));
  EXPECT_EQ(manager_->log, std::vector<std::string>{"generate " + kUuid});
  EXPECT_EQ(uploader_->backoff().at(kUuid).attempts, 2u);

  // In back-off: skipped on the trigger path without a job, tried on the flush path.
  manager_->log.clear();
  EXPECT_FALSE(turn(codebase_of(kUuid)));
  EXPECT_TRUE(manager_->log.empty());
  EXPECT_TRUE(turn(codebase_of(kUuid), /*ignore_backoff=*/true));
  EXPECT_EQ(manager_->log.size(), 1u);
  // A rate-limited back-off holds on the flush path too.
  uploader_->apply_retry(kUuid, true, false, std::chrono::steady_clock::now());
  manager_->log.clear();
  EXPECT_FALSE(turn(codebase_of(kUuid), /*ignore_backoff=*/true));
  EXPECT_TRUE(manager_->log.empty());

  // Staged packs without commits, kinds and environments that cannot register, UUIDs that are no
  // UUIDs: nothing reaches the backend, and the pack is removed.
  const struct {
    std::string name;
    manager::CodebaseSpec codebase;
    size_t commits;
    bool done, failed;
  } rows[] = {
      {"no commits", codebase_of("1b3e5a52-3c4d-4f51-9a2b-8d7c6e5f4a31"), 0, true, false},
      {"kind 0 and environment 0",
       codebase_of("2b3e5a52-3c4d-4f51-9a2b-8d7c6e5f4a31", K::kUnspecified, 0), 1, false, true},
      {"environment 0", codebase_of("3b3e5a52-3c4d-4f51-9a2b-8d7c6e5f4a31", K::kKind1, 0), 1, false,
       true},
      {"no UUID", codebase_of("not-a-uuid"), 1, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    manager::PackfileResult pack =
        manager_->stage(row.codebase.codebase_uuid, "x", std::nullopt, row.commits);
    manager_->will_generate(pack);
    EXPECT_EQ(turn(row.codebase), row.done);
    EXPECT_EQ(uploader_->failed().contains(row.codebase.codebase_uuid), row.failed);
    EXPECT_FALSE(std::filesystem::exists(pack.path));
    // A failed codebase is skipped at once, without a job.
    if (row.failed) {
      manager_->log.clear();
      EXPECT_FALSE(turn(row.codebase));
      EXPECT_TRUE(manager_->log.empty());
    }
  }
  EXPECT_TRUE(backend().calls().empty());
}

// A permanent failure says on standard error, once, which codebase stopped uploading and why: the
// step and the backend's code and message, or what was wrong when no answer was at fault. Later
// turns of the codebase reach neither the backend nor the line.
TEST_F(UploaderFlowTest, PermanentStopIsSaidOnce) {
  const std::string long_body(2000, 'x');
  const struct {
    std::string name;
    std::string method;
    json rule;
    K kind;
    std::string why;
  } rows[] = {
      {"a Connect error",
       "CreatePackfileUpload",
       {{"connectError", {{"code", "invalid_argument"}, {"message", "pack \"p\" refused"}}}},
       K::kKind1,
       R"(create_packfile_upload answered invalid_argument: "pack \"p\" refused")"},
      {"a plain 500 from a gateway",
       "RegisterCodebase",
       {{"raw", {{"status", 500}, {"body", "bad gateway\n"}}}},
       K::kKind1,
       R"(register_codebase answered unknown: "HTTP error 500: bad gateway\n")"},
      {"a gateway's long page, cut",
       "CompletePackfileUpload",
       {{"raw", {{"status", 500}, {"body", long_body}}}},
       K::kKind1,
       "complete_packfile_upload answered unknown: \"HTTP error 500: " + long_body.substr(0, 1008) +
           "\" and 992 more bytes"},
      {"a malformed answer",
       "CreatePackfileUpload",
       {{"raw",
         {{"status", 200}, {"headers", {{"content-type", "application/proto"}}}, {"bodyHex", ""}}}},
       K::kKind1,
       R"(create_packfile_upload got a malformed answer: "missing oneof create_packfile_upload_response.result")"},
      {"a chunk size out of range",
       "CreatePackfileUpload",
       {{"create", {{"uploadRequired", {{"uploadId", "u"}, {"chunkSize", 0}}}}}},
       K::kKind1,
       "invalid_chunk_size: create_packfile_upload answered chunk size 0, not 1 to 67108864"},
      {"kind 0", "", json(), K::kUnspecified,
       "unspecified_codebase_kind: a codebase of kind 0 is never uploaded"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    backend().reset();
    uploader_ = std::make_unique<Uploader>(manager_, backend().http_url(), pool_);
    if (!row.method.empty()) backend().add_rule(row.method, row.rule, 1);
    manager_->will_generate(manager_->stage(kUuid, "0123456789"));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(turn(codebase_of(kUuid, row.kind)));
    manager_->log.clear();
    EXPECT_FALSE(turn(codebase_of(kUuid, row.kind), /*ignore_backoff=*/true));
    EXPECT_TRUE(manager_->log.empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "vorlan: codebase " + kUuid + ": uploads stopped until restart: " + row.why + "\n");
    EXPECT_TRUE(uploader_->failed().contains(kUuid));
    EXPECT_EQ(std::ranges::count(seen(0), "CreatePackfileUpload"),
              row.kind == K::kUnspecified || row.method == "RegisterCodebase" ? 0 : 1);
  }
}

// A registered codebase is not registered again; one whose registration the backend refused
// since is; a UUID in another form reaches the backend hyphenated in lower case while the tables
// and jobs keep the text.
TEST_F(UploaderFlowTest, RegistrationOncePerProcess) {
  const std::string text = "0B3E5A523C4D4F519A2B8D7C6E5F4A31";
  auto codebase = codebase_of(text);
  manager_->will_generate(manager_->stage(text, "abc"));
  ASSERT_TRUE(turn(codebase));
  manager_->will_generate(manager_->stage(text, "def"));
  ASSERT_TRUE(turn(codebase));
  backend().add_rule("CreatePackfileUpload", {{"connectError", {{"code", "not_found"}}}}, 1);
  manager_->will_generate(manager_->stage(text, "ghi"));
  ASSERT_FALSE(turn(codebase, true));
  manager_->will_generate(manager_->stage(text, "jkl"));
  ASSERT_TRUE(turn(codebase, true));
  std::vector<std::string> expected = {"RegisterCodebase",       "CreatePackfileUpload",
                                       "UploadPackfileChunk",    "CompletePackfileUpload",
                                       "CreatePackfileUpload",   "UploadPackfileChunk",
                                       "CompletePackfileUpload", "CreatePackfileUpload"};
  expected.insert(expected.end(), kAllCalls.begin(), kAllCalls.end());
  json calls = backend().calls(expected.size());
  EXPECT_EQ(methods(calls), expected);
  for (const json& c : calls) EXPECT_EQ(c["request"]["codebaseId"], kUuid);
  EXPECT_TRUE(uploader_->registered().contains(text));
  EXPECT_EQ(manager_->log[0], "generate " + text);
  EXPECT_TRUE(uploader_->backoff().empty());  // the last success removed the entry
}

// A backlog staged in batches goes up batch after batch in one turn.
TEST_F(UploaderFlowTest, BatchesInOneTurn) {
  std::vector<manager::PackfileResult> packs;
  for (std::string bytes : {"batch one", "batch two", "batch three"}) {
    packs.push_back(manager_->stage(kUuid, bytes, std::nullopt, 3));
    manager_->will_generate(packs.back());
  }
  ASSERT_TRUE(turn(codebase_of(kUuid)));
  std::vector<std::string> expected = {"generate " + kUuid};
  for (const auto& p : packs) {
    expected.push_back("mark " + kUuid + " " + p.head.hex());
    expected.push_back("cleanup " + kUuid);
    expected.push_back("generate " + kUuid);
  }
  EXPECT_EQ(manager_->log, expected);
  EXPECT_EQ(std::ranges::count(seen(10), "CompletePackfileUpload"), 3);
  EXPECT_EQ(std::ranges::count(seen(10), "RegisterCodebase"), 1);
}

// A pack whose tip left the head's history while it went up (the engine set that history aside)
// books nothing: the turn stages the next pack, the new history, and sends it. Should the same tip
// come back, the turn ends as a retry rather than sending it again and again.
TEST_F(UploaderFlowTest, ATipOffTheChainLetsTheTurnGoOn) {
  for (bool same_tip : {false, true}) {
    SCOPED_TRACE(same_tip ? "the same tip again" : "a new history");
    backend().reset();
    manager_->log.clear();
    uploader_ = std::make_unique<Uploader>(manager_, backend().http_url(), pool_);
    const manager::PackfileResult old_history = manager_->stage(kUuid, "old history");
    manager::PackfileResult next = manager_->stage(kUuid, "new history");
    if (same_tip) next.head = old_history.head;
    manager_->will_generate(old_history);
    manager_->will_mark(manager::AdvanceResult::kNotOnHead);
    manager_->will_generate(next);
    EXPECT_EQ(turn(codebase_of(kUuid), /*ignore_backoff=*/true), !same_tip);
    EXPECT_FALSE(uploader_->failed().contains(kUuid));
    EXPECT_EQ(uploader_->backoff().contains(kUuid), same_tip);
    std::vector<std::string> expected = {"generate " + kUuid,
                                         "mark " + kUuid + " " + old_history.head.hex(),
                                         "cleanup " + kUuid, "generate " + kUuid};
    if (same_tip) {
      expected.push_back("cleanup " + kUuid);
    } else {
      expected.insert(expected.end(), {"mark " + kUuid + " " + next.head.hex(), "cleanup " + kUuid,
                                       "generate " + kUuid});
    }
    EXPECT_EQ(manager_->log, expected);
    EXPECT_EQ(std::ranges::count(seen(same_tip ? 4 : 7), "CompletePackfileUpload"),
              same_tip ? 1 : 2);
    EXPECT_FALSE(std::filesystem::exists(next.path));
  }
}

// Two programs on one codebase flush at once: both stage the same pack (packs are named by their
// content), and the other one uploads it, moves the mark and removes the file before this turn
// opens it. The turn stages again from the moved mark, which finds nothing left, and succeeds
// without a retry booked.
TEST_F(UploaderFlowTest, AStagedPackAnotherProgramRemovedIsStagedAgain) {
  const manager::PackfileResult gone = manager_->stage(kUuid, "uploaded by the other program");
  std::filesystem::remove(gone.path);
  manager_->will_generate(gone);
  EXPECT_TRUE(turn(codebase_of(kUuid)));
  EXPECT_TRUE(uploader_->backoff().empty());
  EXPECT_EQ(manager_->log, (std::vector<std::string>{"generate " + kUuid, "cleanup " + kUuid,
                                                     "generate " + kUuid}));
  EXPECT_EQ(seen(2), (std::vector<std::string>{"RegisterCodebase", "CreatePackfileUpload"}));
}

// The manager dropped the codebase before the clean-up: the uploader removes the pack from the
// staging directory itself, but never outside it.
TEST_F(UploaderFlowTest, FallbackRemoval) {
  manager_->dropped = true;
  manager::PackfileResult pack = manager_->stage(kUuid, "0123456789");
  manager_->will_generate(pack);
  ASSERT_TRUE(turn(codebase_of(kUuid)));
  EXPECT_FALSE(std::filesystem::exists(pack.path));

  manager::PackfileResult other = manager_->stage("a", "x");
  std::filesystem::create_directories(root_ / "codebases/a/b/staging");
  auto refused = remove_staged_pack(root_.path(), "a/b", other.path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "codebase UUID must be a single path component");
  for (std::string bad : {"", ".", "..", "/a"}) {
    EXPECT_FALSE(remove_staged_pack(root_.path(), bad, other.path).has_value()) << bad;
  }
  EXPECT_TRUE(std::filesystem::exists(other.path));
  EXPECT_TRUE(remove_staged_pack(root_.path(), "a/", other.path).has_value());
  EXPECT_FALSE(std::filesystem::exists(other.path));
}

// The token fired during a delayed chunk: the turn ends done, books nothing, abandons the request
// and still removes the staged pack.
TEST_F(UploaderFlowTest, CancelledTurnCleansUp) {
  backend().add_rule("UploadPackfileChunk", {{"delayMs", 5000}}, 1);
  manager::PackfileResult pack = manager_->stage(kUuid, "0123456789");
  manager_->will_generate(pack);
  base::CancellationToken token(io_.get_executor());
  // The token fires once the chunk is at the server.
  std::thread watcher([&] {
    EXPECT_TRUE(backend().wait_inflight("UploadPackfileChunk"));
    asio::post(io_, [token]() mutable { token.cancel(); });
  });
  EXPECT_TRUE(turn(codebase_of(kUuid), false, token));
  watcher.join();
  EXPECT_TRUE(uploader_->backoff().empty());
  EXPECT_TRUE(uploader_->failed().empty());
  EXPECT_FALSE(std::filesystem::exists(pack.path));
  EXPECT_EQ(manager_->log.back(), "cleanup " + kUuid);
  json calls = backend().calls(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2]["method"], "UploadPackfileChunk");
  EXPECT_EQ(calls[2]["aborted"], true);
}

}  // namespace
}  // namespace vorlan::upload
