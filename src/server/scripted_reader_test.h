// Test doubles of the server's edges: a reader thread that plays a script of events, one per
// permit, and an output that records each frame's body.
//
// Threads: the script runs on the reader thread; RecordingOutput is written on the loop's thread
// and may be waited on from the reader thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/base/endian.h"
#include "src/base/thread_bridge.h"
#include "src/server/request_reader.h"
#include "src/server/response_output.h"
#include "src/server/server.h"

namespace vorlan::server {

// The reader thread's script: for each permit, an optional action and then an event; what it
// does once the script is done; and a latch it waits on when told to block.
struct ReaderStep {
  ReaderEvent event;
  std::function<void()> before;                                     // on the reader thread
  std::function<void(base::BridgeThreadSide<ReaderEvent>&)> after;  // after the send
};
struct ReaderScript {
  enum class End { kReturn, kThrow, kBlock };
  std::vector<ReaderStep> steps;
  End end = End::kReturn;
  std::latch unblock{1};
};

inline ReaderEvent req(uint64_t id, std::string method,
                       nlohmann::json params = nlohmann::json::object()) {
  return Request{id, std::move(method), std::move(params)};
}

inline ReaderBody scripted(std::shared_ptr<ReaderScript> script) {
  return [script](base::BridgeThreadSide<ReaderEvent>& bridge) {
    for (ReaderStep& step : script->steps) {
      if (!bridge.wait_permit()) return;
      if (step.before) step.before();
      if (!bridge.send(std::move(step.event))) return;
      if (step.after) {
        step.after(bridge);
        return;
      }
    }
    // Like a real reader, it reads (here: blocks, or fails) only once it has a permit.
    if (!bridge.wait_permit()) return;
    switch (script->end) {
      case ReaderScript::End::kReturn:
        return;
      case ReaderScript::End::kThrow:
        throw std::runtime_error("reader fault");
      case ReaderScript::End::kBlock:
        script->unblock.wait();
        return;
    }
  };
}

// Records each frame's body; checks the length prefix; fails the write numbered `fail_at`.
// The reader thread may wait until a number of frames is written.
class RecordingOutput final : public ResponseOutput {
 public:
  std::vector<std::string> bodies;  // read once the server has returned
  int fail_at = -1;

  Result<void, base::IoError> write_frame(std::string_view frame) override {
    std::lock_guard lock(mu_);
    if (writes_++ == fail_at) return Err(base::IoError::from_errno(EPIPE));
    EXPECT_GE(frame.size(), 4u);
    EXPECT_EQ(base::load_be32(frame.data()), frame.size() - 4);
    bodies.emplace_back(frame.substr(4));
    written_.notify_all();
    return {};
  }

  // Frames written so far; callable from any thread.
  size_t written() {
    std::lock_guard lock(mu_);
    return bodies.size();
  }

  void wait_written(size_t count) {
    std::unique_lock lock(mu_);
    written_.wait(lock, [&] { return bodies.size() >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable written_;
  int writes_ = 0;
};

}  // namespace vorlan::server
