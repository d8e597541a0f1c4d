// The values that travel with one snapshot pass between the caller asking for it, the pass and
// the snapshot writer: the pass's options, its commit message (a fixed text, or a function of what
// the writer learns while it builds the commit), the facts handed to that function, the outcome of
// a successful pass and how its tree was built.
//
// Plain values: made on the caller's thread, moved to the engine thread. A message function is
// immutable and shared by every copy of its CommitMessageSpec; it is called on the engine thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "src/git/object_id.h"

namespace vorlan::engine {

// What the writer tells a message function.
struct CommitContext {
  // The ignore-configuration blob this pass stored: 40 lower-case hexadecimal digits.
  std::string ignore_blob_id;
  // From SnapshotOptions::requested_at to the moment the message is built.
  std::chrono::nanoseconds latency{};
};

class CommitMessageSpec {
 public:
  using Function = std::function<std::string(const CommitContext&)>;

  static CommitMessageSpec fixed(std::string text) { return CommitMessageSpec(std::move(text)); }
  static CommitMessageSpec computed(Function fn) {
    return CommitMessageSpec(std::make_shared<const Function>(std::move(fn)));
  }

  // True for the computed form: only then does the writer store the ignore-configuration blob.
  bool is_computed() const { return std::holds_alternative<Shared>(v_); }
  // The fixed text (meaningful for the fixed form only).
  const std::string& text() const { return std::get<std::string>(v_); }
  // The message for `context`: the fixed text unchanged, or the function's result.
  std::string render(const CommitContext& context) const;

 private:
  using Shared = std::shared_ptr<const Function>;
  explicit CommitMessageSpec(std::string text) : v_(std::move(text)) {}
  explicit CommitMessageSpec(Shared fn) : v_(std::move(fn)) {}
  std::variant<std::string, Shared> v_;
};

struct SnapshotOptions {
  static constexpr std::string_view kDefaultRefName = "head";
  static constexpr std::string_view kDefaultSignatureName = "quokka";
  static constexpr std::string_view kDefaultMessage = "quokka-snapshot";

  // The reference moved, under the engine's reference prefix.
  std::string ref_name{kDefaultRefName};
  std::string signature_name{kDefaultSignatureName};
  std::string signature_email;
  CommitMessageSpec message = CommitMessageSpec::fixed(std::string(kDefaultMessage));
  // When the snapshot was asked for; a message function's latency is measured from here.
  std::chrono::steady_clock::time_point requested_at;

  // The defaults, requested now.
  static SnapshotOptions defaults();
};

// How the snapshot tree was obtained.
enum class TreeStrategy : uint8_t {
  kReused = 0,       // the parent's tree, unchanged
  kIncremental = 1,  // the parent's tree with this pass's changes
  kFull = 2,         // built from the whole secondary index
};

// "reused", "incremental" or "full": the metric label and trace field value.
std::string_view tree_strategy_name(TreeStrategy strategy);

struct SnapshotResult {
  git::ObjectId commit_id;
  git::ObjectId tree_id;
  uint64_t blobs_reused = 0;    // ids taken over from the working tree's own Git index
  uint64_t blobs_written = 0;   // files read into blob packs
  uint64_t blobs_skipped = 0;   // files the ingest could not take
  uint64_t bytes_written = 0;   // content bytes read into blob packs
  uint64_t index_removals = 0;  // secondary-index entries this pass removed
  uint64_t tree_upserts = 0;
  uint64_t tree_removals = 0;
  TreeStrategy tree_strategy = TreeStrategy::kReused;
  bool index_written = false;  // the secondary index file was rewritten
};

}  // namespace vorlan::engine
