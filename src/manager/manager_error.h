// The two error types of the codebase snapshot manager.
//
// types::Error is the error of the jobs the manager runs on a codebase's engine thread for
// uploads (packfile generation, the registration mark, removal of staged packs); each variant
// shows a prefix in front of the wrapped error's text.
//
// ManagerError is the error of every manager operation: a codebase with no engine, a failed
// upload job (types::Error, shown as it is), an engine error (shown as it is), an engine thread
// that takes no more jobs, or a codebase UUID named twice. Neither type keeps its wrapped error
// as a separate cause: the display text is the whole account.
//
// Value types; immutable once built, safe to move between threads.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "src/base/cause.h"
#include "src/base/error.h"
#include "src/base/io_error.h"

namespace vorlan::manager {
namespace types {

struct ChainWalkDepthExceeded {
  uint64_t walked = 0;
  uint64_t limit = 0;
};

// The text of the object-id decoder: a wrong length or a character that is no hex digit.
struct InvalidObjectId {
  std::string text;
};

struct CorruptState {
  std::string description;
};

class Error final : public base::Cause {
 public:
  using Variant = std::variant<base::Error, base::IoError, InvalidObjectId, ChainWalkDepthExceeded,
                               CorruptState, base::PackBuildError>;

  Error(base::Error e) : v_(std::move(e)) {}
  Error(base::IoError e) : v_(std::move(e)) {}
  Error(InvalidObjectId e) : v_(std::move(e)) {}
  Error(ChainWalkDepthExceeded e) : v_(e) {}
  Error(CorruptState e) : v_(std::move(e)) {}
  Error(base::PackBuildError e) : v_(std::move(e)) {}

  const Variant& variant() const { return v_; }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

  // "Snapshot engine error: {}", "I/O error: {}", "Invalid object id: {}", "Chain walk exceeded
  // depth limit: ...", "Corrupt state: {}", "Pack build error: {}".
  std::string message() const override;
  // Starts with the variant name: "Engine(", "Io(", "InvalidObjectId(", ...
  std::string debug() const override;

 private:
  Variant v_;
};

}  // namespace types

struct CodebaseNotFound {
  std::string codebase_uuid;
};
struct WorkerChannelClosed {};
struct DuplicateCodebaseUuid {
  std::string codebase_uuid;
};

class ManagerError final : public base::Cause {
 public:
  using Variant = std::variant<CodebaseNotFound, types::Error, base::Error, WorkerChannelClosed,
                               DuplicateCodebaseUuid>;

  ManagerError(CodebaseNotFound e) : v_(std::move(e)) {}
  ManagerError(types::Error e) : v_(std::move(e)) {}
  ManagerError(base::Error e) : v_(std::move(e)) {}
  ManagerError(WorkerChannelClosed e) : v_(e) {}
  ManagerError(DuplicateCodebaseUuid e) : v_(std::move(e)) {}

  const Variant& variant() const { return v_; }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

  // "Codebase not found: {}", the job error's text, the engine error's text, "Snapshotter worker
  // channel closed", "Duplicate codebase UUID: {}".
  std::string message() const override;
  // Starts with the variant name: "CodebaseNotFound(", "Snapshot(", "Engine(", ...
  std::string debug() const override;

 private:
  Variant v_;
};

}  // namespace vorlan::manager
