/*
 * Makes random UUID text from 16 kernel random bytes and checks the shape of such text, the
 * version digit included.
 */
#include "src/server/uuid_v4.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "src/base/posix_io.h"

namespace vorlan::server {

std::string random_uuid_v4() {
  uint8_t bytes[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop continues after those already filled.
  while (got < sizeof bytes) {
    const ssize_t n =
        base::retry_on_eintr([&] { return getrandom(bytes + got, sizeof bytes - got, 0); });
    if (n < 0) {
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<size_t>(n);
  }
  // The high digit becomes the version: 0xab turns into 0x4b.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
  // The top two bits become 10, so this digit is 8, 9, a or b.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

bool is_canonical_uuid_v4(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Byte 6 starts at 14: twelve digits and two hyphens precede it.
  return text[14] == '4';
}

}  // namespace vorlan::server
