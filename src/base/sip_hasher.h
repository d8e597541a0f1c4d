// SipHasher is the keyed SipHash-c-d function over a stream of bytes (c compression rounds per
// 8-byte block, d finalisation rounds); SipHasher13 is SipHash-1-3. Bytes written in several
// pieces hash exactly as their concatenation does.
//
// Hash tables keyed by bytes from outside the process (paths of a working tree) hash with
// SipHash-1-3 under process_hash_keys(): keys drawn once per process from the kernel's random
// source, so that no one can pick names that all fall into one bucket, and so that the iteration
// order of such tables differs from run to run (nothing may rely on it).
//
// SipHasher is a small value owned by one caller; process_hash_keys() may be called from any
// thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vorlan::base {

struct SipKeys {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// The keys of this process, drawn on first use and unchanged afterwards.
const SipKeys& process_hash_keys();

// The hash of bytes from outside the process: their length, then the bytes, by SipHash-1-3 under
// process_hash_keys().
size_t path_hash(std::string_view bytes) noexcept;

// A fast seeded hash of bytes, eight at a time, for lookup tables on the hot path of every scan
// (rule keys, file names of a listed directory), where SipHash costs too much. It is not a keyed
// pseudo-random function; with a seed drawn from process_hash_keys() the bytes still cannot be
// chosen in advance to crowd one stretch of a table.
uint64_t quick_hash(uint64_t seed, std::string_view bytes) noexcept;

// The hasher of tables keyed by such bytes, e.g.
// std::unordered_map<std::string, T, PathHash, std::equal_to<>>; string_view lookups need no copy.
struct PathHash {
  using is_transparent = void;
  size_t operator()(std::string_view bytes) const noexcept { return path_hash(bytes); }
};

template <int kCompressionRounds, int kFinalRounds>
class SipHasher {
 public:
  explicit SipHasher(SipKeys keys)
      : v0_(keys.k0 ^ 0x736f6d6570736575ull),
        v1_(keys.k1 ^ 0x646f72616e646f6dull),
        v2_(keys.k0 ^ 0x6c7967656e657261ull),
        v3_(keys.k1 ^ 0x7465646279746573ull) {}

  void write(std::string_view bytes) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t n = bytes.size();
    length_ += n;
    if (tail_len_ > 0) {
      while (n > 0 && tail_len_ < 8) {
        tail_ |= uint64_t{*p++} << (8 * tail_len_++);
        --n;
      }
      if (tail_len_ < 8) return;
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
    for (; n >= 8; p += 8, n -= 8) {
      uint64_t m;
      std::memcpy(&m, p, 8);
      if constexpr (std::endian::native == std::endian::big) m = std::byteswap(m);
      compress(m);
    }
    for (; n > 0; --n) tail_ |= uint64_t{*p++} << (8 * tail_len_++);
  }

  // An unsigned 64-bit integer as its 8 little-endian bytes.
  void write_u64_le(uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
    write(std::string_view(b, 8));
  }

  // The hash of everything written so far; the hasher is not changed.
  uint64_t finish() const {
    SipHasher s = *this;
    const uint64_t last = (uint64_t{s.length_} << 56) | s.tail_;
    s.compress(last);
    s.v2_ ^= 0xff;
    for (int i = 0; i < kFinalRounds; ++i) s.round();
    return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
  }

 private:
  void compress(uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < kCompressionRounds; ++i) round();
    v0_ ^= m;
  }

  void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;    // the bytes of an unfinished block, little-endian
  int tail_len_ = 0;     // how many bytes `tail_` holds (0 to 7)
  uint64_t length_ = 0;  // bytes written in all; its low byte goes into the last block
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

}  // namespace vorlan::base
