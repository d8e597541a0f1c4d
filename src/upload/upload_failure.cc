/*
 * Decides how a failed upload turn is booked and how long the codebase then waits. A call error
 * becomes a class with flags, the registration check yields either numbers or the stage of a
 * permanent failure, and the back-off is computed from the UUID text, the attempt count and the
 * rate limit flag. Nothing here keeps state, so equal input gives equal results.
 */
#include "src/upload/upload_failure.h"

#include <algorithm>
#include <cmath>

#include "src/base/sip_hasher.h"

namespace vorlan::upload {
namespace {

constexpr auto kLongestBackoff = std::chrono::seconds(300);

UploadFailure retry_with(std::string_view stage, bool rate_limited, bool forget) {
  return {UploadFailureClass::kRetry, rate_limited, forget, stage};
}

}  // namespace

UploadFailure classify_upload_error(const UploadCallError& error, std::string_view stage) {
  // Comes first because the rpc member describes an error only for the kRpc kind.
  if (error.kind == UploadCallError::Kind::kCancelled) return UploadFailure::cancelled();
  const RpcError& rpc = error.rpc;
  switch (rpc.kind) {
    // The text is compared whole, so an error with status 503 and the text "HTTP error 429: x" is
    // not a rate limit.
    case RpcErrorKind::kUnavailable:
      // The Connect runtime's text for a 429 without a Connect error body, or the same answer
      // with any body at all: a proxy's rate limit reads "HTTP error 429: ...".
      return retry_with(stage, rpc.http_status == 429 || rpc.message == "HTTP error 429", false);
    case RpcErrorKind::kResourceExhausted:
      return retry_with(stage, true, false);
    // The forget flag makes the uploader drop its note that the codebase is registered, so the
    // next attempt registers it again.
    case RpcErrorKind::kPermissionDenied:
    case RpcErrorKind::kNotFound:
      return retry_with(stage, false, true);
    case RpcErrorKind::kInternal:
    case RpcErrorKind::kCorruptCompressedResponse:
    case RpcErrorKind::kDeadlineExceeded:
    case RpcErrorKind::kCanceled:
    case RpcErrorKind::kUnauthenticated:
    case RpcErrorKind::kFailedPrecondition:
    case RpcErrorKind::kUnlimitedChunkTimeout:
      return retry_with(stage, false, false);
    case RpcErrorKind::kInvalidConfig:
    case RpcErrorKind::kInvalidArgument:
    case RpcErrorKind::kInvalidResponse:
    case RpcErrorKind::kAlreadyExists:
    case RpcErrorKind::kOther:
      return UploadFailure::permanent(stage);
  }
  return UploadFailure::permanent(stage);
}

std::variant<RegistrationNumbers, std::string_view> codebase_classification(
    manager::CodebaseEnvironment environment, manager::CodebaseKind kind) {
  // With both values missing, the kind is the one reported.
  if (kind == manager::CodebaseKind::kUnspecified) return "unspecified_codebase_kind";
  if (environment == 0) return "missing_codebase_environment";
  return RegistrationNumbers{.kind = int32_t(kind), .environment = int32_t(environment)};
}

std::chrono::nanoseconds backoff_delay(std::string_view codebase_uuid, uint32_t attempts,
                                       bool rate_limited) {
  // Zero attempts count as the first. The ceiling of 16 keeps the shift below the width of the
  // integer, and 10 << 5 = 320 is already past the 300 limit.
  const uint32_t doublings = std::min<uint32_t>(attempts == 0 ? 0 : attempts - 1, 16);
  const uint64_t capped = std::min<uint64_t>(uint64_t{10} << doublings, 300);
  base::SipHasher<1, 3> hasher(base::SipKeys{0, 0});
  hasher.write(codebase_uuid);
  hasher.write(std::string_view("\xff", 1));
  // The count is written low byte first by hand, so the hash does not depend on the byte order of
  // the machine.
  const char le[4] = {char(attempts), char(attempts >> 8), char(attempts >> 16),
                      char(attempts >> 24)};
  hasher.write(std::string_view(le, 4));
  // The remainder runs from 0 to 5000, which gives factors from 0.75 to 1.25 in steps of 0.0001. A
  // remainder of 3596 on the first attempt gives 10 s * 1.1096 = 11.096 s.
  const double factor = double(hasher.finish() % 5001 + 7500) / 10000.0;
  // Rounded to the nearest nanosecond, ties to even (the default rounding mode).
  auto delay = std::chrono::nanoseconds(int64_t(std::nearbyint(double(capped) * factor * 1e9)));
  // Jitter can lift 300 s to 375 s, so the limit is applied again after it.
  delay = std::min<std::chrono::nanoseconds>(delay, kLongestBackoff);
  // After the cut above, this makes a rate-limited delay exactly 300 s.
  if (rate_limited) delay = std::max<std::chrono::nanoseconds>(delay, kLongestBackoff);
  return delay;
}

std::string hex_encode(const std::array<uint8_t, 32>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace vorlan::upload
