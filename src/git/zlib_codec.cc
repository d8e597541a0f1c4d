#include "src/git/zlib_codec.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>
#include <vector>

namespace vorlan::git {

namespace {
// igzip counts input in 32-bit fields; larger inputs are offered in slices.
constexpr size_t kMaxSlice = size_t{1} << 30;
}  // namespace

struct Deflater::State {
  isal_zstream stream{};
  std::vector<uint8_t> level_buf = std::vector<uint8_t>(ISAL_DEF_LVL1_DEFAULT);
  std::vector<uint8_t> out = std::vector<uint8_t>(kPieceSize);
  const uint8_t* pending = nullptr;  // input not yet handed to igzip
  size_t pending_size = 0;
  bool last = false;
  bool header_due = true;  // the 2-byte zlib header still has to go out
};

Deflater::Deflater() : state_(std::make_unique<State>()) {
  isal_deflate_init(&state_->stream);
  state_->stream.level = 1;
  state_->stream.level_buf = state_->level_buf.data();
  state_->stream.level_buf_size = static_cast<uint32_t>(state_->level_buf.size());
  // igzip drops the zlib header after isal_deflate_reset(), so the header is written here and
  // igzip only writes the deflate data and the Adler-32 trailer.
  state_->stream.gzip_flag = IGZIP_ZLIB_NO_HDR;
  state_->stream.flush = NO_FLUSH;
}
Deflater::~Deflater() = default;
Deflater::Deflater(Deflater&&) noexcept = default;
Deflater& Deflater::operator=(Deflater&&) noexcept = default;

void Deflater::reset() {
  // Keeps level, level buffer, framing and flush mode.
  isal_deflate_reset(&state_->stream);
  state_->stream.end_of_stream = 0;
  state_->pending = nullptr;
  state_->pending_size = 0;
  state_->last = false;
  state_->header_due = true;
}

void Deflater::set_input(const void* data, size_t size, bool last) {
  state_->pending = static_cast<const uint8_t*>(data);
  state_->pending_size = size;
  state_->last = last;
}

Result<std::span<const uint8_t>, CodecError> Deflater::next_output() {
  State& s = *state_;
  isal_zstream& z = s.stream;
  z.next_out = s.out.data();
  z.avail_out = static_cast<uint32_t>(s.out.size());
  if (s.header_due) {
    // CMF 0x78: deflate with a 32 KiB window; FLG 0x01: fastest level, check bits.
    s.out[0] = 0x78;
    s.out[1] = 0x01;
    z.next_out += 2;
    z.avail_out -= 2;
    s.header_due = false;
  }
  for (;;) {
    if (z.avail_in == 0 && s.pending_size > 0) {
      size_t n = std::min(s.pending_size, kMaxSlice);
      z.next_in = const_cast<uint8_t*>(s.pending);
      z.avail_in = static_cast<uint32_t>(n);
      s.pending += n;
      s.pending_size -= n;
    }
    z.end_of_stream = (s.last && s.pending_size == 0) ? 1 : 0;
    bool done = z.end_of_stream ? z.internal_state.state == ZSTATE_END
                                : (z.avail_in == 0 && s.pending_size == 0);
    if (done || z.avail_out == 0) break;
    uint32_t in_before = z.avail_in, out_before = z.avail_out;
    int rc = isal_deflate(&z);
    if (rc != COMP_OK)
      return Err(CodecError("deflate failed (igzip status " + std::to_string(rc) + ")"));
    if (z.avail_in == in_before && z.avail_out == out_before &&
        !(z.end_of_stream && z.internal_state.state == ZSTATE_END)) {
      return Err(CodecError("deflate made no progress"));
    }
  }
  size_t produced = s.out.size() - z.avail_out;
  return std::span<const uint8_t>(s.out.data(), produced);
}

Result<void, CodecError> Deflater::compress(std::string_view input, std::string& out) {
  reset();
  set_input(input.data(), input.size(), true);
  for (;;) {
    auto piece = VORLAN_TRY(next_output());
    if (piece.empty()) return {};
    out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  }
}

struct Inflater::State {
  z_stream z{};
  ~State() { inflateEnd(&z); }
};

Inflater::Inflater() : state_(std::make_unique<State>()) {
  if (inflateInit(&state_->z) != Z_OK) throw std::bad_alloc();
}
Inflater::~Inflater() = default;
Inflater::Inflater(Inflater&&) noexcept = default;
Inflater& Inflater::operator=(Inflater&&) noexcept = default;

void Inflater::reset() { inflateReset(&state_->z); }

Result<Inflater::Step, CodecError> Inflater::inflate(const void* in, size_t in_size, void* out,
                                                     size_t out_size) {
  z_stream& z = state_->z;
  constexpr size_t kMax = std::numeric_limits<uInt>::max();
  z.next_in = static_cast<Bytef*>(const_cast<void*>(in));
  z.avail_in = static_cast<uInt>(std::min(in_size, kMax));
  z.next_out = static_cast<Bytef*>(out);
  z.avail_out = static_cast<uInt>(std::min(out_size, kMax));
  uInt in_before = z.avail_in, out_before = z.avail_out;
  int rc = ::inflate(&z, Z_NO_FLUSH);
  Step step{.consumed = in_before - z.avail_in, .produced = out_before - z.avail_out};
  switch (rc) {
    case Z_OK:
      return step;
    case Z_STREAM_END:
      step.stream_end = true;
      return step;
    case Z_BUF_ERROR:  // no progress possible; the caller decides whether that is a fault
      return step;
    case Z_NEED_DICT:
      return Err(CodecError("zlib stream needs a preset dictionary"));
    case Z_MEM_ERROR:
      throw std::bad_alloc();
    default:
      return Err(CodecError(z.msg != nullptr ? z.msg : "corrupt zlib stream"));
  }
}

Result<std::string, CodecError> Inflater::decompress(std::string_view input, size_t limit) {
  reset();
  std::string out;
  // Start small and grow with what is produced, so a stream that lies about its size costs
  // nothing up front.
  out.resize(std::min<size_t>(limit, std::max<size_t>(input.size() * 4, 4096)));
  size_t in_pos = 0, out_pos = 0;
  for (;;) {
    if (out_pos == out.size()) {
      if (out.size() >= limit) {
        // Full: the stream may still end without producing more.
        char probe;
        auto step = VORLAN_TRY(inflate(input.data() + in_pos, input.size() - in_pos, &probe, 1));
        if (step.stream_end && step.produced == 0) return out;
        return Err(CodecError("inflated data exceeds " + std::to_string(limit) + " bytes"));
      }
      out.resize(std::min(limit, std::max<size_t>(out.size() * 2, 4096)));
    }
    auto step = VORLAN_TRY(inflate(input.data() + in_pos, input.size() - in_pos,
                                   out.data() + out_pos, out.size() - out_pos));
    in_pos += step.consumed;
    out_pos += step.produced;
    if (step.stream_end) {
      out.resize(out_pos);
      return out;
    }
    if (step.consumed == 0 && step.produced == 0) {
      return Err(CodecError("truncated zlib stream"));
    }
  }
}

}  // namespace vorlan::git
