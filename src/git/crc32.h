// CRC-32 (the IEEE polynomial of zlib, gzip and Git's pack index), computed incrementally:
// crc32_update(crc32_update(0, a), b) == crc32_update(0, a + b).
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorlan::git {

uint32_t crc32_update(uint32_t crc, const void* data, size_t size);
inline uint32_t crc32_update(uint32_t crc, std::string_view bytes) {
  return crc32_update(crc, bytes.data(), bytes.size());
}
inline uint32_t crc32(std::string_view bytes) { return crc32_update(0, bytes); }

}  // namespace vorlan::git
