/*
 * Checks the text of every service error kind in one table: message() in full, debug() by its
 * beginning. Each row's error is then wrapped in an actor error, which has to take the kind
 * kService and give the same message.
 */
#include "src/server/snapshot_service_error.h"

#include <gtest/gtest.h>

namespace vorlan::server {
namespace {

using Kind = SnapshotServiceErrorKind;

TEST(SnapshotServiceErrorTest, Texts) {
  const struct {
    SnapshotServiceError error;
    // Some rows stop at the opening bracket, as "StateIo(" does, which leaves the nested text
    // open; "SnapshotFailed(1)" pins the count too.
    std::string_view message, debug_start;
  } cases[] = {
      {SnapshotServiceError::of(Kind::kInvalidConfiguration),
       "invalid snapshot service configuration", "InvalidConfiguration"},
      {SnapshotServiceError::of(Kind::kInvalidCodebases), "invalid desired codebases",
       "InvalidCodebases"},
      {SnapshotServiceError::of(Kind::kNotReady), "snapshot service is not ready", "NotReady"},
      {SnapshotServiceError::of(Kind::kCorruptUuidState), "UUID state is corrupt",
       "CorruptUuidState"},
      {SnapshotServiceError::of(Kind::kEnvironmentConflict),
       "codebase environment conflicts with persisted metadata", "EnvironmentConflict"},
      {SnapshotServiceError::state_io(base::IoError::custom(base::IoErrorKind::kInvalidInput,
                                                            "UUID state path has no parent")),
       "failed to access service state: UUID state path has no parent", "StateIo("},
      {SnapshotServiceError::manager_failed(manager::DuplicateCodebaseUuid{"u1"}),
       "snapshot manager operation failed: Duplicate codebase UUID: u1", "Manager("},
      {SnapshotServiceError::blocking_task("task failed: boom"),
       "blocking snapshot service task failed: task failed: boom", "BlockingTask("},
      {SnapshotServiceError::snapshot_failed(1), "snapshot failed for 1 codebase(s)",
       "SnapshotFailed(1)"},
      {SnapshotServiceError::of(Kind::kUploadDisabled), "snapshot upload is disabled",
       "UploadDisabled"},
      {SnapshotServiceError::trigger_upload(upload::TriggerUploadError::incomplete_count(2)),
       "failed to trigger snapshot upload: 2 codebase upload(s) did not complete",
       "TriggerUpload(Incomplete(2))"},
      {SnapshotServiceError::uploader_task("task failed: boom"),
       "snapshot uploader task failed: task failed: boom", "UploaderTask("},
  };
  for (const auto& c : cases) {
    // Names the row by its variant in a failure, as all rows share the line numbers of the loop.
    SCOPED_TRACE(c.debug_start);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_TRUE(c.error.debug().starts_with(c.debug_start)) << c.error.debug();
    // The row is const, so the actor error takes a copy, and the message has to survive that copy.
    SnapshotActorError actor(c.error);
    EXPECT_EQ(actor.kind, SnapshotActorErrorKind::kService);
    EXPECT_EQ(actor.message(), c.message);
  }
}

}  // namespace
}  // namespace vorlan::server
