// ServerError is the fatal error of the server: every variant ends the process with exit status 1
// and one line on standard error, "vorlan: " followed by message(). A variant that carries an
// underlying error keeps only its rendered text in `detail`.
//
// SnapshotActorJoinError is how the end of the snapshot actor's task looks from outside: the task
// failed or was cancelled, or it returned the error of closing the service.
//
// Value types; safe to copy and to move between threads.
#pragma once

#include <cstdint>
#include <string>

namespace vorlan::server {

struct ServerError {
  enum class Kind : uint8_t {
    kRuntime,              // detail: the system error
    kSpawnReader,          // detail: the system error
    kReaderStopped,        //
    kReaderPanicked,       //
    kReadRequest,          // detail: the system error, or the frame-length text
    kInvalidRequestJson,   // detail: the JSON reader's description
    kSerializeResponse,    // detail: the JSON writer's message
    kWriteResponse,        // detail: the system error
    kActorStopped,         //
    kActorFailed,          // detail: the SnapshotActorJoinError's text
    kResponseTaskPanicked  //
  };
  Kind kind;
  std::string detail;

  std::string message() const;
  friend bool operator==(const ServerError&, const ServerError&) = default;
};

struct SnapshotActorJoinError {
  enum class Kind : uint8_t {
    kTask,     // detail: the runtime's report of the failed or cancelled task
    kCleanup,  // detail: the text of the service error returned by closing the service
  };
  Kind kind;
  std::string detail;

  std::string message() const;
};

}  // namespace vorlan::server
