/*
 * Runs zlib one step per call over the caller's buffers, shortening both spans by what was used,
 * so the caller loops with the same spans until the stream ends and calls reset() before the next
 * one.
 */
#include "src/storage/inflater.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace vorlan::storage {

struct Inflater::State {
  // Zeroed because inflateInit reads the allocator fields, where null selects zlib's own.
  z_stream z{};
};

Inflater::Inflater() : state_(std::make_unique<State>()) {
  if (inflateInit(&state_->z) != Z_OK) throw std::bad_alloc();
}

Inflater::~Inflater() { inflateEnd(&state_->z); }

void Inflater::reset() { inflateReset(&state_->z); }

Result<Inflater::Status, std::string> Inflater::inflate(std::span<const uint8_t>& in,
                                                        std::span<uint8_t>& out) {
  z_stream& z = state_->z;
  // zlib counts in 32 bits; larger spans are fed over several calls by the caller's loop.
  constexpr size_t kStep = size_t{1} << 30;
  // A 3 GiB input therefore needs at least three calls, each offering at most 1 GiB.
  uInt in_len = static_cast<uInt>(std::min(in.size(), kStep));
  uInt out_len = static_cast<uInt>(std::min(out.size(), kStep));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = in_len;
  z.next_out = out.data();
  z.avail_out = out_len;
  int rc = ::inflate(&z, Z_NO_FLUSH);
  // Both spans advance before the result is examined, so they reflect zlib's progress on an error
  // too.
  size_t consumed = in_len - z.avail_in, produced = out_len - z.avail_out;
  in = in.subspan(consumed);
  out = out.subspan(produced);
  switch (rc) {
    case Z_OK:
      return consumed == 0 && produced == 0 ? Status::kNoProgress : Status::kOk;
    case Z_STREAM_END:
      return Status::kStreamEnd;
    case Z_BUF_ERROR:
      return Status::kNoProgress;
    case Z_MEM_ERROR:
      throw std::bad_alloc();
    default:
      return Err(std::string(z.msg != nullptr ? z.msg : "invalid zlib stream"));
  }
}

}  // namespace vorlan::storage
