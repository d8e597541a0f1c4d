/*
 * Blocks the calling thread until the file named by an environment variable has been read out.
 */
#include "src/base/test_pause.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "src/base/posix_io.h"
#include "src/base/unique_fd.h"

namespace vorlan::base {

void pause_for_tests(const char* variable) {
  const char* pause = std::getenv(variable);
  if (pause == nullptr) return;
  const UniqueFd fd(::open(pause, O_RDONLY | O_CLOEXEC));
  if (!fd) return;
  char buf[256];
  // The bytes are dropped; a read error ends the pause too.
  while (retry_on_eintr([&] { return ::read(fd.get(), buf, sizeof buf); }) > 0) {
  }
}

}  // namespace vorlan::base
