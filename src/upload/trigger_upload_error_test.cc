/*
 * Checks the sentence and the debug name of a trigger error against fixed strings, with one error
 * from each factory of the struct.
 */
#include "src/upload/trigger_upload_error.h"

#include <gtest/gtest.h>

namespace vorlan::upload {
namespace {

TEST(TriggerUploadErrorTest, Texts) {
  const struct {
    TriggerUploadError error;
    std::string_view message, debug;
  } cases[] = {
      {TriggerUploadError::already_pending(), "an upload cycle is already pending",
       "AlreadyPending"},
      {TriggerUploadError::incomplete_count(3), "3 codebase upload(s) did not complete",
       "Incomplete(3)"},
      {TriggerUploadError::stopped(), "the uploader has stopped", "Stopped"},
  };
  for (const auto& c : cases) {
    // The debug name differs from row to row, so it tells which row failed.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace vorlan::upload
