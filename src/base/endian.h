// Big-endian (network order) integers in byte buffers, as every Git file format stores them.
// The pointers need no alignment. Pure functions; any thread may call them.
#pragma once

#include <cstdint>

namespace vorlan::base {

inline uint16_t load_be16(const void* p) {
  const auto* u = static_cast<const unsigned char*>(p);
  return static_cast<uint16_t>((u[0] << 8) | u[1]);
}

inline uint32_t load_be32(const void* p) {
  const auto* u = static_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

inline uint64_t load_be64(const void* p) {
  const auto* u = static_cast<const unsigned char*>(p);
  return (uint64_t{load_be32(u)} << 32) | load_be32(u + 4);
}

inline void store_be16(void* p, uint16_t v) {
  auto* u = static_cast<unsigned char*>(p);
  u[0] = static_cast<unsigned char>(v >> 8);
  u[1] = static_cast<unsigned char>(v);
}

inline void store_be32(void* p, uint32_t v) {
  auto* u = static_cast<unsigned char*>(p);
  u[0] = static_cast<unsigned char>(v >> 24);
  u[1] = static_cast<unsigned char>(v >> 16);
  u[2] = static_cast<unsigned char>(v >> 8);
  u[3] = static_cast<unsigned char>(v);
}

inline void store_be64(void* p, uint64_t v) {
  auto* u = static_cast<unsigned char*>(p);
  store_be32(u, static_cast<uint32_t>(v >> 32));
  store_be32(u + 4, static_cast<uint32_t>(v));
}

}  // namespace vorlan::base
