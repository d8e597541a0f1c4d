/*
 * Checks the error mapping and the result JSON by calling the functions directly, with no actor,
 * queue or event loop running. One test compares wire code names and the other whole serialized
 * strings, so a changed code, key or enumerator number shows up as a failure.
 */
#include "src/server/dispatch.h"

#include <string>

#include <gtest/gtest.h>

namespace vorlan::server {
namespace {

using Kind = SnapshotServiceErrorKind;

// Going through error_code_name checks the text of the code and not just the enumerator. The
// std::string makes EXPECT_EQ compare characters, since the expected side is a const char*.
std::string code(const SnapshotActorError& e) {
  return std::string(error_code_name(error_code_for(e)));
}

// Every actor and service error has its one wire code.
TEST(DispatchTest, MapsEveryActorErrorToItsCode) {
  // Service errors convert implicitly to SnapshotActorError here, so these rows also cover the
  // step from kService to the second switch. Arguments such as "x", 2 and 1 have no effect on the
  // expected code.
  const struct {
    SnapshotActorError error;
    const char* code;
  } rows[] = {
      {SnapshotActorError::of(SnapshotActorErrorKind::kAlreadyInitialized), "already_initialized"},
      {SnapshotActorError::of(SnapshotActorErrorKind::kNotInitialized), "not_initialized"},
      {SnapshotActorError::of(SnapshotActorErrorKind::kShuttingDown), "shutting_down"},
      {SnapshotServiceError::of(Kind::kInvalidConfiguration), "invalid_configuration"},
      {SnapshotServiceError::of(Kind::kInvalidCodebases), "invalid_codebases"},
      {SnapshotServiceError::of(Kind::kNotReady), "codebases_not_reconciled"},
      {SnapshotServiceError::of(Kind::kCorruptUuidState), "corrupt_uuid_state"},
      {SnapshotServiceError::of(Kind::kEnvironmentConflict), "codebase_environment_conflict"},
      {SnapshotServiceError::state_io(base::IoError::from_errno(EACCES)), "state_io"},
      {SnapshotServiceError::of(Kind::kManager), "internal_error"},
      {SnapshotServiceError::blocking_task("x"), "internal_error"},
      {SnapshotServiceError::snapshot_failed(2), "snapshot_failed"},
      {SnapshotServiceError::of(Kind::kUploadDisabled), "upload_disabled"},
      {SnapshotServiceError::trigger_upload(upload::TriggerUploadError::already_pending()),
       "server_busy"},
      {SnapshotServiceError::trigger_upload(upload::TriggerUploadError::incomplete_count(1)),
       "internal_error"},
      {SnapshotServiceError::trigger_upload(upload::TriggerUploadError::stopped()),
       "internal_error"},
      {SnapshotServiceError::uploader_task("x"), "internal_error"},
  };
  for (const auto& row : rows) {
    // The rows share one EXPECT line, so the trace is what tells which error failed.
    SCOPED_TRACE(row.error.debug());
    EXPECT_EQ(code(row.error), row.code);
  }
}

manager::CodebaseSpec codebase(std::string uuid, std::string path, manager::CodebaseKind kind) {
  // The environment is fixed at 2, which is the number expected in the strings below.
  return manager::CodebaseSpec{std::move(uuid), std::move(path), 2, kind};
}

// Keys in byte order: "rejected" before "state", "isWithinStorageBudget" before "tracked", a
// tracked codebase as "codebaseUuid", "environment", "kind", "path"; rejected ones reduced to
// path and kind; initialize's "tracked" always empty.
TEST(DispatchTest, BuildsResultsWithSortedKeys) {
  // This one serves as the tracked codebase, with kKind1 printed as 1; the next is the rejected
  // one, with kHomeDir printed as 11.
  const auto a =
      codebase("0b6f2a4e-3c1d-4e5f-8a9b-0c1d2e3f4a5b", "/w/a", manager::CodebaseKind::kKind1);
  const auto b =
      codebase("1c7e3b5f-4d2e-4f60-9bac-1d2e3f4a5b6c", "/w/b", manager::CodebaseKind::kHomeDir);
  // dump() without an indent gives compact text, and nlohmann::json sorts object keys, so an exact
  // comparison is stable.
  EXPECT_EQ(state_result(SnapshotServiceState{{a}, true}).dump(),
            R"({"state":{"isWithinStorageBudget":true,"tracked":[{"codebaseUuid":)"
            R"("0b6f2a4e-3c1d-4e5f-8a9b-0c1d2e3f4a5b","environment":2,"kind":1,"path":"/w/a"}]}})");
  // The empty list has to print as [] and not as null.
  EXPECT_EQ(initialize_result(false).dump(),
            R"({"state":{"isWithinStorageBudget":false,"tracked":[]}})");
  EXPECT_EQ(reconcile_result(ReconcileCodebasesOutcome{{a}, {b}, false}).dump(),
            R"({"rejected":[{"kind":11,"path":"/w/b"}],"state":{"isWithinStorageBudget":false,)"
            R"("tracked":[{"codebaseUuid":"0b6f2a4e-3c1d-4e5f-8a9b-0c1d2e3f4a5b","environment":2,)"
            R"("kind":1,"path":"/w/a"}]}})");
}

}  // namespace
}  // namespace vorlan::server
