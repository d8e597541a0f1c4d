// Deflater and Inflater are the two halves of the zlib-stream codec (RFC 1950 framing) that
// packs and loose objects are stored in. Both are meant to be kept and reused: reset() starts a
// new stream on the same memory, which is several times cheaper than a fresh set-up per object.
//
// Deflater writes level-1 zlib streams with ISA-L's igzip (much faster than zlib at level 1, and
// standard zlib streams that git reads). Inflater reads with zlib, which, unlike igzip, never
// consumes input beyond the end of the stream.
//
// Ownership: one owner, one thread at a time (keep one of each per thread). Movable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "src/base/cause.h"
#include "src/base/result.h"

namespace vorlan::git {

// A failure of the codec; for inflate, zlib's own text ("incorrect header check", ...).
class CodecError final : public base::Cause {
 public:
  explicit CodecError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }
  std::string debug() const override { return "CodecError(\"" + text_ + "\")"; }

 private:
  std::string text_;
};

class Deflater {
 public:
  // Compressed output leaves in pieces of at most this many bytes.
  static constexpr size_t kPieceSize = 32 * 1024;

  Deflater();
  ~Deflater();
  Deflater(Deflater&&) noexcept;
  Deflater& operator=(Deflater&&) noexcept;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Starts a new stream.
  void reset();
  // Offers the next input bytes of the stream; `last` marks the end of the stream. The bytes must
  // stay valid until next_output() has returned an empty piece.
  void set_input(const void* data, size_t size, bool last);
  // The next piece of compressed output. Empty once all input offered so far is consumed (and,
  // after the last input, once the stream is complete). The piece is valid until the next call.
  Result<std::span<const uint8_t>, CodecError> next_output();

  // One whole stream: resets, compresses `input` and appends the zlib stream to `out`.
  Result<void, CodecError> compress(std::string_view input, std::string& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class Inflater {
 public:
  struct Step {
    size_t consumed = 0;  // input bytes taken
    size_t produced = 0;  // output bytes written
    bool stream_end = false;
  };

  Inflater();
  ~Inflater();
  Inflater(Inflater&&) noexcept;
  Inflater& operator=(Inflater&&) noexcept;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Starts a new stream.
  void reset();
  // Inflates from `in` into `out` without flushing; input past the end of the stream is left.
  Result<Step, CodecError> inflate(const void* in, size_t in_size, void* out, size_t out_size);

  // One whole stream: resets and inflates `input`, which must hold a complete stream of at most
  // `limit` bytes of output. The output grows with what is produced, never beyond `limit`.
  Result<std::string, CodecError> decompress(std::string_view input, size_t limit);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vorlan::git
