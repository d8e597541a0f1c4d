/*
 * Supplies the hashing of byte strings for in-memory tables. The first path_hash call draws the
 * process keys from the kernel, and later calls reuse them. quick_hash never touches those keys:
 * its result depends only on the bytes and the caller's seed.
 */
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
    // getrandom may deliver fewer bytes than asked or be interrupted, so the loop resumes at
    // `got`; any other error is an internal fault.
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
  // Initialisation of a local static runs once even when several threads make the first call
  // together.
  static const SipKeys keys = draw_keys();
  return keys;
}

size_t path_hash(std::string_view bytes) noexcept {
  SipHasher13 h(process_hash_keys());
  h.write_u64_le(bytes.size());
  h.write(bytes);
  return static_cast<size_t>(h.finish());
}

uint64_t quick_hash(uint64_t seed, std::string_view bytes) noexcept {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  auto mix = [](uint64_t h) {
    h *= kMul;
    return h ^ (h >> 29);
  };
  // The length enters the starting state because a short tail is padded with zeros: "\0" and
  // "\0\0" both load the word 0 and differ only here.
  uint64_t h = seed ^ (bytes.size() * kMul);
  const char* p = bytes.data();
  size_t n = bytes.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    h = mix(h ^ word);
  }
  if (n > 0) {
    uint64_t word = 0;
    std::memcpy(&word, p, n);
    h = mix(h ^ word);
  }
  return mix(h ^ (h >> 32));
}

}  // namespace vorlan::base
