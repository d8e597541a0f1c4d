// Upload cycles over the program's manager and engines against the real test server: what the
// backend receives is a pack git accepts, the registration mark ends on the snapshot head, and
// nothing stays staged.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <set>

#include "src/manager/codebase_snapshot_manager.h"
#include "src/manager/snapshotter_engine.h"
#include "src/manager/storage_budget.h"
#include "src/upload/text_checks_test.h"
#include "src/upload/uploader.h"
#include "tests/support/asio_run.h"
#include "tests/support/test_backend.h"
#include "tests/support/testing.h"

namespace vorlan::upload {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using vorlan::testing::run_awaitable;
using vorlan::testing::TestBackend;

const std::string kUuid = "0b5e8e55-5b0c-4c1e-9d0a-3f4f0c1a2b3c";

// Each test gets its own two-file tree, storage directory and manager, while the backend is shared
// by the whole process and therefore reset in SetUp. Tests call start() themselves because the URL
// differs between them.
class UploaderManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend().running());
    backend().reset();
    vorlan::testing::write_file(tmp_ / "tree/a.txt", "alpha\n");
    vorlan::testing::write_file(tmp_ / "tree/sub/b.txt", "beta\n");
    vorlan::testing::make_dirs(tmp_ / "storage");
    manager::ManagerOptions options{.home = tmp_ / "home"};
    // Fixed disk figures keep the storage budget independent of the machine. Blocks are one byte
    // here, so these counts read directly as 1000 GiB in total with 500 GiB available.
    options.threads.statfs = [](const std::string&) -> std::optional<manager::StatfsFigures> {
      return manager::StatfsFigures{
          .blocks = 1000 * manager::kGiB, .bavail = 500 * manager::kGiB, .bsize = 1, .frsize = 1};
    };
    // Without the watcher, edits to the tree are snapshotted when a test calls commit(), not at a
    // moment the test cannot predict.
    options.threads.start_file_watcher = false;
    manager_ = manager::CodebaseSnapshotManager::create(
        tmp_ / "storage", nullptr,
        std::make_shared<manager::SnapshotterOpener>(
            nullptr, ignore::UserEnv{.home = tmp_ / "home", .xdg_config_home = {}}),
        std::move(options));
    auto added = run_awaitable(io_, manager_->add_codebase(codebase()));
    ASSERT_TRUE(added.has_value()) << added.error().message();
  }
  void TearDown() override {
    // The uploader is stopped before the manager because its cycles work on the manager's
    // codebases. Closing is a coroutine, so io_ has to be run for the task to end.
    if (handle_) run_awaitable(io_, handle_->close());
    // SetUp may have stopped before the manager existed (no test backend, for one).
    if (manager_) manager_->shutdown();
  }
  static TestBackend& backend() { return TestBackend::shared(); }
  manager::CodebaseSpec codebase() const {
    return manager::CodebaseSpec{kUuid, tmp_ / "tree", 1, manager::CodebaseKind::kKind1};
  }
  void start(const std::string& url) {
    handle_.emplace(spawn_uploader(io_.get_executor(), upload_manager_of(manager_), url, pool_));
  }
  // Drives io_ until the cycle has ended, so callers can check the backend and the disk straight
  // away. A flush sets ignore_backoff, which lets a test flush again right after a failed cycle.
  CycleOutcome flush() {
    UploadCredentials creds{.auth_token = "t", .headers = {{"x-editor", "1"}}};
    PendingUploadFlush pending = handle_->prepare_flush(std::move(creds), {codebase()});
    return run_awaitable(io_, pending.wait());
  }
  std::string shadow() const { return tmp_ / ("storage/codebases/" + kUuid); }
  // A reference of the shadow repository: its loose file, else its line in packed-refs.
  std::string ref(const std::string& name) {
    std::string loose = shadow() + "/" + name;
    // A loose reference file ends in a newline; the first 40 characters are the bare hash.
    if (fs::exists(loose)) return vorlan::testing::read_file(loose).substr(0, 40);
    std::string packed = shadow() + "/packed-refs";
    if (fs::exists(packed)) {
      std::string text = vorlan::testing::read_file(packed);
      // A packed line is the hash, a space and the name. The space and newline in the search make
      // the whole name match, not part of a longer one; a match at offset 140 puts the hash at 100
      // to 139.
      size_t at = text.find(" " + name + "\n");
      if (at != std::string::npos && at >= 40) return text.substr(at - 40, 40);
    }
    // Two missing references both give "none" and so compare equal, which is why happy_path also
    // checks that the head has 40 characters.
    return "none";
  }
  bool staging_empty() const {
    // The directory may not exist at all, and that counts as empty.
    std::string dir = shadow() + "/staging";
    return !fs::exists(dir) || fs::is_empty(dir);
  }
  void happy_path(const std::string& url, const std::string& version);

  // Members are destroyed from the last to the first: the handle and manager go before the pool
  // and io_context, and the temporary directory goes last.
  vorlan::testing::TempDir tmp_;
  asio::io_context io_;
  base::BlockingPool pool_{"upload-test", 2};
  std::shared_ptr<manager::CodebaseSnapshotManager> manager_;
  std::optional<UploaderHandle> handle_;
};

// Flushes three times on one uploader: a first upload with registration, one with nothing to send,
// and one after an edit. Each step relies on the mark left by the step before.
void UploaderManagerTest::happy_path(const std::string& url, const std::string& version) {
  start(url);
  ASSERT_TRUE(flush().has_value());
  json calls = backend().calls(4);
  // Register, create, one chunk and complete are the least a first upload needs; a larger pack
  // only adds chunks in the middle.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0]["method"], "RegisterCodebase");
  EXPECT_EQ(
      calls[0]["request"],
      json({{"codebaseId", kUuid}, {"path", tmp_ / "tree"}, {"kind", 1}, {"environment", 1}}));
  EXPECT_EQ(calls[1]["method"], "CreatePackfileUpload");
  const json& metadata = calls[1]["request"]["metadata"];
  EXPECT_TRUE(testing_support::is_lower_hex(metadata["packId"].get<std::string>(), 40));
  EXPECT_TRUE(testing_support::is_lower_hex(metadata["sha256"].get<std::string>(), 64));
  // The bound leaves out the final complete call. With five calls, i takes 2 and 3, expecting
  // chunks 0 and 1; a request without the field counts as index 0.
  for (size_t i = 2; i + 1 < calls.size(); ++i) {
    EXPECT_EQ(calls[i]["method"], "UploadPackfileChunk");
    EXPECT_EQ(calls[i]["request"].value("chunkIndex", 0), int(i - 2));
  }
  const json& complete = calls.back();
  EXPECT_EQ(complete["method"], "CompletePackfileUpload");
  EXPECT_EQ(complete["answer"]["verified"], true);
  EXPECT_EQ(complete["answer"]["bytes"], metadata["size"]);
  // A set drops duplicates, so equal sizes below prove that no two calls shared a request id.
  std::set<std::string> ids;
  for (const json& c : calls) {
    EXPECT_EQ(c["httpVersion"], version);
    EXPECT_EQ(c["headers"]["authorization"], "Bearer t");
    EXPECT_EQ(c["headers"]["x-editor"], "1");
    ids.insert(c["headers"]["x-request-id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), calls.size());
  // git takes the pack as it arrived.
  std::string stored = complete["answer"]["stored"];
  // The index is written to the test's own directory, not next to the pack the backend stored.
  vorlan::testing::git(tmp_.path(), {"index-pack", "-o", tmp_ / "check.idx", stored});
  EXPECT_EQ(ref("refs/quokka/snapshots/last-registered"), ref("refs/quokka/snapshots/head"));
  EXPECT_EQ(ref("refs/quokka/snapshots/head").size(), 40u);
  EXPECT_TRUE(staging_empty());

  // Nothing new: no call at all.
  backend().reset();
  ASSERT_TRUE(flush().has_value());
  EXPECT_TRUE(backend().calls().empty());

  // An edit and a snapshot: a pack without registering again.
  vorlan::testing::write_file(tmp_ / "tree/a.txt", "alpha, edited\n");
  auto committed = run_awaitable(io_, manager_->commit(kUuid, "edit"));
  ASSERT_TRUE(committed.has_value()) << committed.error().message();
  ASSERT_TRUE(flush().has_value());
  // The flush before this made no calls, so the log needs no reset and starts with this upload's
  // create call.
  calls = backend().calls(3);
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0]["method"], "CreatePackfileUpload");
  EXPECT_EQ(calls.back()["answer"]["verified"], true);
  EXPECT_EQ(ref("refs/quokka/snapshots/last-registered"), ref("refs/quokka/snapshots/head"));
  EXPECT_TRUE(staging_empty());
}

// The second argument is the HTTP version the backend must see on every call: 1.1 over plain HTTP
// and 2.0 over TLS.
TEST_F(UploaderManagerTest, HappyPathOverHttp) { happy_path(backend().http_url(), "1.1"); }
TEST_F(UploaderManagerTest, HappyPathOverHttps) { happy_path(backend().https_url(), "2.0"); }

// Staging is empty after a retry (a chunk error) and after a permanent failure, and an
// already uploaded pack moves the mark without chunks.
TEST_F(UploaderManagerTest, StagingEmptyWhateverTheOutcome) {
  start(backend().http_url());
  backend().add_rule("UploadPackfileChunk", {{"connectError", {{"code", "unavailable"}}}}, 1);
  EXPECT_EQ(flush(), Err(TriggerUploadError::incomplete_count(1)));
  EXPECT_TRUE(staging_empty());
  // The failed chunk must leave the mark behind the head, or the next flush would find nothing to
  // upload.
  EXPECT_NE(ref("refs/quokka/snapshots/last-registered"), ref("refs/quokka/snapshots/head"));

  backend().reset();
  backend().add_rule("CreatePackfileUpload", {{"create", {{"alreadyUploaded", true}}}}, 1);
  EXPECT_TRUE(flush().has_value());
  json calls = backend().calls(1);
  // One call shows two things: the codebase stays registered from the failed cycle, and no chunk
  // or complete call follows when the backend already has the pack.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"], "CreatePackfileUpload");
  EXPECT_EQ(ref("refs/quokka/snapshots/last-registered"), ref("refs/quokka/snapshots/head"));
  EXPECT_TRUE(staging_empty());

  // The mark has caught up with the head, so a new snapshot is needed before another upload can be
  // made to fail.
  vorlan::testing::write_file(tmp_ / "tree/c.txt", "gamma\n");
  ASSERT_TRUE(run_awaitable(io_, manager_->commit(kUuid, "edit")).has_value());
  backend().reset();
  // A pack cannot be cut into chunks of size 0, so this answer is the permanent failure, unlike
  // the retryable chunk error above.
  backend().add_rule("CreatePackfileUpload",
                     {{"create", {{"uploadRequired", {{"uploadId", "u"}, {"chunkSize", 0}}}}}}, 1);
  EXPECT_EQ(flush(), Err(TriggerUploadError::incomplete_count(1)));
  EXPECT_TRUE(staging_empty());
  backend().reset();
  // The reset removed the rule, so the backend would now accept the pack. The empty call log shows
  // that the uploader itself holds it back, yet still counts the codebase as incomplete.
  EXPECT_EQ(flush(), Err(TriggerUploadError::incomplete_count(1)));  // failed for good
  EXPECT_TRUE(backend().calls().empty());
}

}  // namespace
}  // namespace vorlan::upload
