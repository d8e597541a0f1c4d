/*
 * Renders both error types as one line of text, chosen by kind. Kinds with a placeholder put
 * `detail` after a fixed prefix; the others ignore it.
 */
#include "src/server/server_error.h"

#include <fmt/format.h>

namespace vorlan::server {

std::string ServerError::message() const {
  switch (kind) {
    case Kind::kRuntime:
      return fmt::format("failed to create asio runtime: {}", detail);
    case Kind::kSpawnReader:
      return fmt::format("failed to spawn reader thread: {}", detail);
    case Kind::kReaderStopped:
      return "reader thread stopped unexpectedly";
    case Kind::kReaderPanicked:
      return "reader thread panicked";
    case Kind::kReadRequest:
      return fmt::format("failed to read request: {}", detail);
    case Kind::kInvalidRequestJson:
      return fmt::format("invalid request JSON: {}", detail);
    case Kind::kSerializeResponse:
      return fmt::format("failed to serialize response: {}", detail);
    case Kind::kWriteResponse:
      return fmt::format("failed to write response: {}", detail);
    case Kind::kActorStopped:
      return "snapshot actor stopped unexpectedly";
    case Kind::kActorFailed:
      return fmt::format("snapshot actor failed: {}", detail);
    case Kind::kResponseTaskPanicked:
      return "response task panicked";
  }
  // The switch has no default, so a compiler can warn about an unhandled enumerator; only a value
  // outside the enumeration gets here.
  return "unknown server error";
}

// The server loop stores this text as the detail of kActorFailed, so prefixes nest: a cleanup
// detail "x" ends up as "snapshot actor failed: snapshot actor cleanup failed: x".
std::string SnapshotActorJoinError::message() const {
  switch (kind) {
    case Kind::kTask:
      return fmt::format("snapshot actor task failed: {}", detail);
    case Kind::kCleanup:
      return fmt::format("snapshot actor cleanup failed: {}", detail);
  }
  return "unknown snapshot actor failure";
}

}  // namespace vorlan::server
