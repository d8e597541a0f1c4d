// TriggerUploadError is how a request for an upload cycle fails: a trigger that finds a cycle
// already queued, a cycle in which some codebases did not upload, or an uploader that has stopped.
//
// Value type; safe to copy and to move between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorlan::upload {

enum class TriggerUploadErrorKind : uint8_t { kAlreadyPending, kIncomplete, kStopped };

struct TriggerUploadError {
  TriggerUploadErrorKind kind = TriggerUploadErrorKind::kStopped;
  size_t incomplete = 0;  // kIncomplete: how many codebases did not upload

  static TriggerUploadError already_pending() { return {TriggerUploadErrorKind::kAlreadyPending}; }
  static TriggerUploadError incomplete_count(size_t n) {
    return {TriggerUploadErrorKind::kIncomplete, n};
  }
  static TriggerUploadError stopped() { return {TriggerUploadErrorKind::kStopped}; }

  // "an upload cycle is already pending", "{} codebase upload(s) did not complete", "the
  // uploader has stopped".
  std::string message() const;
  // Starts with the variant name: "AlreadyPending", "Incomplete(3)", "Stopped".
  std::string debug() const;

  friend bool operator==(const TriggerUploadError&, const TriggerUploadError&) = default;
};

}  // namespace vorlan::upload
