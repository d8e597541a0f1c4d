/*
 * Streams a loose object in two stages. open() fills the input buffer, inflates up to 512 bytes
 * into a prefix and decodes the header there; the body bytes that came along stay in the prefix.
 * read() hands those out first and then inflates from the input buffer straight into the caller's
 * memory, calling fill() whenever the buffer is used up. Both stages share the inflater, the input
 * position and the flag that the stream has closed.
 */
#include "src/storage/loose_reader.h"

#include <cstring>
#include <utility>

#include "src/git/loose_header.h"

namespace vorlan::storage {
namespace {

Error corrupt(std::string detail) {
  return base::LooseObjectError{.kind = base::LooseObjectError::Kind::kCorrupt,
                                .detail = std::move(detail)};
}

base::IoError corrupt_stream() {
  return base::IoError::custom(base::IoErrorKind::kInvalidInput, "corrupt deflate stream");
}

}  // namespace

LooseReader::LooseReader() = default;
LooseReader::LooseReader(LooseReader&&) noexcept = default;
LooseReader& LooseReader::operator=(LooseReader&&) noexcept = default;
LooseReader::~LooseReader() = default;

Result<bool, base::IoError> LooseReader::fill() {
  input_.resize(kInputSize);
  auto n = file_->read(input_.data(), input_.size());
  if (!n) {
    input_.clear();
    return Err(std::move(n).error());
  }
  input_.resize(*n);
  input_pos_ = 0;
  return *n > 0;
}

Result<std::optional<LooseReader::Opened>> LooseReader::open(const std::string& path) {
  LooseReader reader;
  // Without waiting on a named pipe, and never a device: only a regular file can be an object.
  auto file = base::RegularFile::open(path);
  if (!file) {
    if (file.error().kind() == base::IoErrorKind::kNotFound) return std::nullopt;
    return Err(std::move(file).error());
  }
  reader.file_ = std::move(*file);
  bool any = VORLAN_TRY(reader.fill());
  if (!any) return Err(corrupt("loose object file is empty"));

  auto step = reader.inflater_.inflate(reader.input_.data(), reader.input_.size(),
                                       reader.prefix_.data(), kPrefixSize);
  if (!step) {
    return Err(corrupt("failed to decompress loose object header: " + step.error().message()));
  }
  reader.prefix_len_ = step->produced;
  if (reader.prefix_len_ == 0) return Err(corrupt("decompression produced no output"));
  // A small object can close within this first step; read() must then skip inflating and go
  // straight to its checks at the end.
  reader.ended_ = step->stream_end;
  reader.input_pos_ = step->consumed;

  auto header = git::decode_loose_header(
      std::string_view(reinterpret_cast<const char*>(reader.prefix_.data()), reader.prefix_len_));
  if (!header) {
    return Err(corrupt("failed to parse loose object header: " + header.error().message()));
  }
  // For "blob 5", a NUL and "hello", the prefix holds 12 bytes and the position becomes 7, so the
  // first read returns the five body bytes without inflating.
  reader.prefix_pos_ = header->length;
  git::ObjectKind kind = header->kind;
  uint64_t size = header->size;
  return Opened{.reader = std::move(reader), .kind = kind, .size = size};
}

Result<size_t, base::IoError> LooseReader::read(std::span<uint8_t> dst) {
  if (prefix_pos_ < prefix_len_) {
    size_t n = std::min(dst.size(), prefix_len_ - prefix_pos_);
    std::memcpy(dst.data(), prefix_.data() + prefix_pos_, n);
    prefix_pos_ += n;
    return n;
  }
  size_t produced = 0;
  bool file_done = false;
  while (!ended_ && !dst.empty()) {
    if (input_pos_ == input_.size()) {
      file_done = !VORLAN_TRY(fill());
      if (file_done) break;
    }
    auto step = inflater_.inflate(input_.data() + input_pos_, input_.size() - input_pos_,
                                  dst.data(), dst.size());
    if (!step) return Err(corrupt_stream());
    input_pos_ += step->consumed;
    produced += step->produced;
    dst = dst.subspan(step->produced);
    if (step->stream_end) ended_ = true;
    // With input at hand and room to fill, a sound stream always moves; one that does not is
    // corrupt.
    if (step->consumed == 0 && step->produced == 0 && !ended_) return Err(corrupt_stream());
  }
  // Bytes already produced are handed over before the end is judged, so a missing or overrun end
  // is reported by the following call.
  if (produced > 0) return produced;
  // An empty destination leaves the loop at once and says nothing about the end of the body.
  if (dst.empty()) return size_t{0};
  // The end of the body: the stream must have closed, with nothing after it in the file.
  if (!ended_) return Err(corrupt_stream());
  // Leftover input is looked for first. If the stream closed exactly at the edge of the buffer,
  // only another fill() can tell whether the file goes on.
  if (input_pos_ < input_.size() || VORLAN_TRY(fill())) {
    return Err(base::IoError::custom(base::IoErrorKind::kInvalidData,
                                     "trailing data after the loose object's deflate stream"));
  }
  return size_t{0};
}

}  // namespace vorlan::storage
