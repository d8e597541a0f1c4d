/*
 * Turns a TriggerUploadError into text, as a sentence for people and as a short variant name; both
 * methods switch on the kind, and the count is read just for the incomplete kind.
 */
#include "src/upload/trigger_upload_error.h"

#include <fmt/format.h>

namespace vorlan::upload {

std::string TriggerUploadError::message() const {
  switch (kind) {
    case TriggerUploadErrorKind::kAlreadyPending:
      return "an upload cycle is already pending";
    case TriggerUploadErrorKind::kIncomplete:
      return fmt::format("{} codebase upload(s) did not complete", incomplete);
    case TriggerUploadErrorKind::kStopped:
      return "the uploader has stopped";
  }
  // A kind outside the three enumerators gives empty text. With no default label, a compiler that
  // warns on unhandled enumerators can point at a kind added later.
  return {};
}

std::string TriggerUploadError::debug() const {
  switch (kind) {
    case TriggerUploadErrorKind::kAlreadyPending:
      return "AlreadyPending";
    case TriggerUploadErrorKind::kIncomplete:
      return fmt::format("Incomplete({})", incomplete);
    case TriggerUploadErrorKind::kStopped:
      return "Stopped";
  }
  return {};
}

}  // namespace vorlan::upload
