// How a codebase's failed upload turn is booked: classify_upload_error turns the error of a
// backend call into an UploadFailure (cancelled, retry with its two flags, or permanent);
// codebase_classification checks that a codebase can be registered at all; next_backoff computes a
// retry's back-off: 10 s doubled per attempt up to 300 s, spread by a jitter of 0.75 to 1.25 that
// depends only on the codebase UUID text and the attempt, and 300 s after a rate limit.
//
// A rate limit is recognised by its HTTP status: an Unavailable error made from an HTTP 429
// answer is rate-limited whatever text the answer's body gave it, as is ResourceExhausted.
//
// Pure functions over values; safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "src/manager/codebase_spec.h"
#include "src/upload/upload_call.h"

namespace vorlan::upload {

enum class UploadFailureClass : uint8_t { kCancelled = 1, kRetry = 2, kPermanent = 3 };

struct UploadFailure {
  UploadFailureClass failure_class = UploadFailureClass::kRetry;
  bool rate_limited = false;
  bool forget_registration = false;
  std::string_view stage;  // the step that failed (a fixed text); empty for a cancellation
  // What stopped the uploads, for a permanent failure whose booking says so on standard error:
  // the backend's answer, or what was wrong; empty when the stage says all there is.
  std::string why;

  static UploadFailure cancelled() { return {UploadFailureClass::kCancelled, false, false, ""}; }
  static UploadFailure retry(std::string_view stage) {
    return {UploadFailureClass::kRetry, false, false, stage};
  }
  static UploadFailure permanent(std::string_view stage) {
    return {UploadFailureClass::kPermanent, false, false, stage};
  }
  friend bool operator==(const UploadFailure&, const UploadFailure&) = default;
};

UploadFailure classify_upload_error(const UploadCallError& error, std::string_view stage);

// The kind and environment numbers to register, or the stage of the permanent failure:
// "unspecified_codebase_kind" (checked first), "missing_codebase_environment".
struct RegistrationNumbers {
  int32_t kind = 0;
  int32_t environment = 0;
};
std::variant<RegistrationNumbers, std::string_view> codebase_classification(
    manager::CodebaseEnvironment environment, manager::CodebaseKind kind);

// The back-off of a codebase after its `attempts`-th retry failure (1 for the first).
std::chrono::nanoseconds backoff_delay(std::string_view codebase_uuid, uint32_t attempts,
                                       bool rate_limited);

// 64 lower-case hexadecimal digits, high nibble first.
std::string hex_encode(const std::array<uint8_t, 32>& bytes);

}  // namespace vorlan::upload
