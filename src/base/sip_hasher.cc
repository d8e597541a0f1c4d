#include "src/base/sip_hasher.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "src/base/io_error.h"
#include "src/base/thread.h"

namespace vorlan::base {
namespace {

SipKeys draw_keys() {
  uint8_t buf[16];
  size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::getrandom(buf + got, sizeof buf - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      internal_fault("no random keys for hashing: " + IoError::last().message());
    }
  }
  SipKeys keys;
  std::memcpy(&keys.k0, buf, 8);
  std::memcpy(&keys.k1, buf + 8, 8);
  return keys;
}

}  // namespace

const SipKeys& process_hash_keys() {
  static const SipKeys keys = draw_keys();
  return keys;
}

size_t path_hash(std::string_view bytes) noexcept {
  SipHasher13 h(process_hash_keys());
  h.write_u64_le(bytes.size());
  h.write(bytes);
  return static_cast<size_t>(h.finish());
}

}  // namespace vorlan::base
