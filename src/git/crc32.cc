#include "src/git/crc32.h"

#include <isa-l/crc.h>

namespace vorlan::git {

// ISA-L's reflected gzip CRC is zlib's crc32 (same polynomial, same pre- and post-inversion),
// several times faster on hardware with carry-less multiplication.
uint32_t crc32_update(uint32_t crc, const void* data, size_t size) {
  return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), size);
}

}  // namespace vorlan::git
