/*
 * Hands the frame unchanged to write_all and returns its result as is.
 */
#include "src/server/response_output.h"

#include "src/base/posix_io.h"

namespace vorlan::server {

Result<void, base::IoError> FdOutput::write_frame(std::string_view frame) {
  return base::write_all(fd_, frame);
}

}  // namespace vorlan::server
