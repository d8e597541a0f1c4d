// A stand-in for the codebase snapshot manager in the uploader's tests: packs are staged as real
// files in {root}/codebases/{uuid}/staging, generation answers come from a queue, and every job
// is logged. A generation may be held on a gate until the test opens it.
#pragma once

#include <fmt/format.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/base/async_notify.h"
#include "src/git/sha256.h"
#include "src/upload/uploader.h"
#include "tests/support/testing.h"

namespace vorlan::upload::testing_support {

using GenerateResult = Result<std::optional<manager::PackfileResult>, manager::ManagerError>;

class StandInManager final : public UploadManager {
 public:
  explicit StandInManager(std::string root) : root_(std::move(root)) {}

  // Stages `bytes` as a pack of `uuid`; `recorded_size` overrides the size the record gives.
  manager::PackfileResult stage(const std::string& uuid, const std::string& bytes,
                                std::optional<uint64_t> recorded_size = std::nullopt,
                                size_t commits = 1) {
    static int serial = 0;
    ++serial;
    std::string dir = root_ + "/codebases/" + uuid + "/staging";
    std::filesystem::create_directories(dir);
    char hex[41];
    snprintf(hex, sizeof hex, "%040d", serial);
    std::string path = dir + "/pack-" + hex + ".pack";
    std::ofstream(path, std::ios::binary) << bytes;
    std::ofstream(dir + "/pack-" + hex + ".idx", std::ios::binary) << "idx";
    manager::PackfileResult pack;
    pack.path = path;
    pack.pack_id = *git::ObjectId::from_hex(hex);
    pack.sha256 = git::sha256(bytes);
    pack.size = recorded_size.value_or(bytes.size());
    for (size_t i = 0; i < commits; ++i) {
      // Commits of their own per pack: a tip staged twice in a row ends a turn.
      std::string commit = fmt::format("{:036}{:04}", serial, i % 10000);
      pack.commits.push_back(manager::CommitInfo{.commit_id = *git::ObjectId::from_hex(commit)});
    }
    pack.head = commits > 0 ? pack.commits.back().commit_id : git::ObjectId();
    return pack;
  }

  // Queues the next generation's answer; an empty queue answers "nothing to upload".
  void will_generate(GenerateResult result) { generations_.push_back(std::move(result)); }
  void will_mark(Result<manager::AdvanceResult, manager::ManagerError> r) {
    marks_.push_back(std::move(r));
  }
  // Generations wait until release() once this is set.
  void hold(boost::asio::any_io_executor executor) {
    gate_ = std::make_shared<base::AsyncNotify>(executor);
    open_ = false;
  }
  void release() {
    open_ = true;
    if (gate_) gate_->notify();
  }
  bool waiting() const { return waiting_; }
  // The engine is gone: clean-up jobs answer CodebaseNotFound.
  bool dropped = false;
  std::vector<std::string> log;

  boost::asio::awaitable<GenerateResult> generate_packfile(std::string uuid) override {
    log.push_back("generate " + uuid);
    while (gate_ && !open_) {
      waiting_ = true;
      co_await gate_->wait();
    }
    waiting_ = false;
    if (generations_.empty()) co_return std::optional<manager::PackfileResult>();
    GenerateResult r = std::move(generations_.front());
    generations_.pop_front();
    co_return r;
  }
  boost::asio::awaitable<Result<manager::AdvanceResult, manager::ManagerError>> mark_registered(
      std::string uuid, std::string commit) override {
    log.push_back("mark " + uuid + " " + commit);
    if (marks_.empty()) co_return manager::AdvanceResult::kAdvanced;
    auto r = std::move(marks_.front());
    marks_.pop_front();
    co_return r;
  }
  boost::asio::awaitable<Result<void, manager::ManagerError>> cleanup_packfile(
      std::string uuid, std::string path) override {
    log.push_back("cleanup " + uuid);
    if (dropped) co_return Err(manager::ManagerError(manager::CodebaseNotFound{uuid}));
    auto removed = manager::remove_packfile(root_ + "/codebases/" + uuid + "/staging", path);
    if (!removed) co_return Err(manager::ManagerError(removed.error()));
    co_return Result<void, manager::ManagerError>();
  }
  std::string storage_root() const override { return root_; }

 private:
  std::string root_;
  std::deque<GenerateResult> generations_;
  std::deque<Result<manager::AdvanceResult, manager::ManagerError>> marks_;
  std::shared_ptr<base::AsyncNotify> gate_;
  bool open_ = true;
  bool waiting_ = false;
};

}  // namespace vorlan::upload::testing_support
