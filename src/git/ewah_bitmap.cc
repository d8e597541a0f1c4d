/*
 * Expands a run-length compressed bitmap into one flag per bit. The loop alternates between a
 * marker word and the literal words it announces, with `pos` as the bit position where the next
 * word begins. Set bits are held to `limit`, not to the bit count in the header. `data` advances
 * only on success.
 */
#include "src/git/ewah_bitmap.h"

#include <fmt/format.h>

#include "src/base/endian.h"

namespace vorlan::git {

Result<std::vector<bool>, std::string> decode_ewah(std::string_view& data, size_t limit) {
  if (data.size() < 8) return Err(std::string("bitmap header cut short"));
  const uint64_t word_count = base::load_be32(data.data() + 4);
  // The first test guarantees that the words fit, so the subtraction in the second cannot wrap;
  // the last 4 bytes are the trailing marker position.
  if ((data.size() - 8) / 8 < word_count || data.size() - 8 - word_count * 8 < 4) {
    return Err(std::string("bitmap cut short"));
  }
  const char* words = data.data() + 8;
  std::vector<bool> bits(limit, false);
  // Positions only grow; a run of zeros past the limit is harmless, so the position saturates
  // instead of overflowing on hostile run lengths.
  uint64_t pos = 0;
  const uint64_t kFar = uint64_t{1} << 62;
  uint64_t i = 0;
  while (i < word_count) {
    const uint64_t marker = base::load_be64(words + 8 * i++);
    const bool run_bit = marker & 1;
    const uint64_t run_words = (marker >> 1) & 0xFFFFFFFFu;
    const uint64_t literal_words = marker >> 33;
    if (run_bit && run_words > 0) {
      // `pos` is at most 2^62 and a run adds less than 2^38, so the sum cannot overflow.
      if (pos + run_words * 64 > limit) {
        return Err(fmt::format("bitmap sets bit {} of {}", pos + run_words * 64 - 1, limit));
      }
      for (uint64_t b = 0; b < run_words * 64; ++b) bits[pos + b] = true;
    }
    pos = std::min(kFar, pos + run_words * 64);
    if (literal_words > word_count - i) return Err(std::string("bitmap literal words cut short"));
    for (uint64_t w = 0; w < literal_words; ++w, ++i) {
      uint64_t word = base::load_be64(words + 8 * i);
      while (word != 0) {
        const uint64_t bit = pos + static_cast<uint64_t>(__builtin_ctzll(word));
        if (bit >= limit) return Err(fmt::format("bitmap sets bit {} of {}", bit, limit));
        bits[bit] = true;
        // Clears the lowest set bit, so the loop runs once per set bit: 0b101 gives bits 0 and 2.
        word &= word - 1;
      }
      pos = std::min(kFar, pos + 64);
    }
  }
  data.remove_prefix(8 + word_count * 8 + 4);
  return bits;
}

}  // namespace vorlan::git
