/*
 * Builds a ManagerError for each of its variants, and for each variant of the job error inside it,
 * then checks its display text, the start of its debug text and the absence of a separate cause.
 * The rows form one table, run by a single loop.
 */
#include "src/manager/manager_error.h"

#include <gtest/gtest.h>

namespace vorlan::manager {
namespace {

// Every display text, byte for byte; the engine's text bare in Engine and prefixed once inside
// Snapshot.
TEST(ManagerErrorTest, ShowsTheFixedTexts) {
  // Used twice below, bare and wrapped in types::Error, so the two rows differ only by the prefix
  // and the outer Snapshot( in the debug text.
  const base::Error engine = base::ConfigError{base::ConfigError::Kind::kMissingBaseDir};
  const base::Error panic =
      base::RuntimeError{.kind = base::RuntimeError::Kind::kWorkerPanic, .text = "boom"};
  // The display text is compared whole, the debug text only by its start, which is enough to pin
  // the variant nesting. WorkerChannelClosed carries no data, so its entry has no parenthesis.
  const struct {
    std::string_view name;
    ManagerError error;
    std::string_view text;
    std::string_view debug_start;
  } cases[] = {
      {"not found", CodebaseNotFound{"0f6c-uuid"}, "Codebase not found: 0f6c-uuid",
       "CodebaseNotFound("},
      {"channel closed", WorkerChannelClosed{}, "Snapshotter worker channel closed",
       "WorkerChannelClosed"},
      {"duplicate", DuplicateCodebaseUuid{"0f6c-uuid"}, "Duplicate codebase UUID: 0f6c-uuid",
       "DuplicateCodebaseUuid("},
      {"engine, bare", engine, "base_dir must be set in SnapshotterConfig", "Engine(Config("},
      {"faulted job, bare", panic, "worker thread panicked: boom", "Engine(Runtime("},
      {"job engine error", types::Error(engine),
       "Snapshot engine error: base_dir must be set in SnapshotterConfig", "Snapshot(Engine("},
      {"job I/O error", types::Error(base::IoError::custom(base::IoErrorKind::kOther, "disk full")),
       "I/O error: disk full", "Snapshot(Io("},
      {"job object id", types::Error(types::InvalidObjectId{"invalid length 39"}),
       "Invalid object id: invalid length 39", "Snapshot(InvalidObjectId("},
      {"job chain walk", types::Error(types::ChainWalkDepthExceeded{10001, 10000}),
       "Chain walk exceeded depth limit: walked 10001 commits (limit: 10000). A protocol ref may "
       "be corrupted.",
       "Snapshot(ChainWalkDepthExceeded"},
      {"job corrupt state", types::Error(types::CorruptState{"registered commit not on head"}),
       "Corrupt state: registered commit not on head", "Snapshot(CorruptState("},
      {"job pack build",
       types::Error(base::PackBuildError{.kind = base::PackBuildError::Kind::kWriter,
                                         .text = "short write"}),
       "Pack build error: pack writer error: short write", "Snapshot(PackBuild("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_TRUE(c.error.debug().starts_with(c.debug_start)) << c.error.debug();
    // The wrapped text is already part of message(), so a caller that also printed a cause would
    // show it twice.
    EXPECT_EQ(c.error.source(), nullptr);
  }
}

}  // namespace
}  // namespace vorlan::manager
