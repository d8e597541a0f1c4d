/*
 * Serves the reads of one pack from its index and, opened on demand, its data file. The index
 * turns a position into an offset; a header is then read at that offset and decoded, while a raw
 * copy first has the pack's trailer compared with the index and its byte range bounded. Ends of
 * entries come from two separate tables, both built lazily by sorting the index: one by index
 * position for raw copies, which must be exact, and one of plain offsets for read-size hints,
 * which may be absent. Both outlive a closed data file, whereas the trailer check is dropped with
 * it.
 */
#include "src/storage/pack_slot.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "src/base/io_error.h"
#include "src/base/unique_fd.h"

namespace vorlan::storage {

using base::EntryHeaderError;
using base::PackReadError;

namespace {
// Twice the 32 bytes that read_entry_header_into asks of its buffer.
constexpr size_t kHeaderBufSize = 64;
// Reads a slot serves before its entries are laid out by offset: at least this many, and at
// least one for every 64 entries of its index.
constexpr uint64_t kReadsBeforeLayout = 256;
constexpr uint64_t kEntriesPerRead = 64;
}  // namespace

Result<PackSlot> PackSlot::load(const std::string& index_path, const std::string& pack_path) {
  auto fail = [](base::CausePtr source) {
    return Err(PackReadError{.kind = PackReadError::Kind::kIndexOpen, .source = std::move(source)});
  };
  // The index is stamped through the descriptor it is mapped from: the file at its name may be
  // another by the time it is checked. O_NONBLOCK: a named pipe in its place must not wait for a
  // writer; the index refuses it.
  const base::UniqueFd fd(::open(index_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(base::share_cause(base::IoError::last()));
  // A stamp that cannot be taken does not fail the load; the slot then just holds none.
  std::optional<FileStamp> stamp = FileStamp::of_fd(fd.get());
  auto index = git::PackIndex::open(fd.get(), index_path);
  if (!index) return fail(index.error());
  return PackSlot(std::move(*index), stamp, pack_path);
}

std::optional<FileStamp> PackSlot::data_stamp() const {
  if (data_file_) {
    // If the open file cannot be stamped now, the stamp from its opening stands in.
    if (auto now = FileStamp::of_fd(data_file_->fd())) return now;
  }
  return data_stamp_;
}

Result<std::shared_ptr<const PackFile>> PackSlot::pack_file() {
  if (data_file_) return data_file_;
  auto file = PackFile::open(pack_path_);
  if (!file) {
    return Err(PackReadError{.kind = PackReadError::Kind::kPackOpen,
                             .path = pack_path_,
                             .source = base::share_cause(file.error())});
  }
  data_file_ = std::move(*file);
  data_stamp_ = FileStamp::of_fd(data_file_->fd());
  // A check made on an earlier file says nothing about this one, even if both have the same
  // length.
  verified_trailer_.reset();
  return data_file_;
}

void PackSlot::close_file() {
  // Drops only the slot's own reference: readers and callers holding the shared pointer keep the
  // file open.
  data_file_.reset();
  verified_trailer_.reset();
}

Result<git::EntryHeader> PackSlot::read_entry_header(const PackFile& file, uint32_t pos) const {
  return read_entry_header_at(file, index_.offset_at(pos));
}

Result<git::EntryHeader> PackSlot::read_entry_header_at(const PackFile& file,
                                                        uint64_t offset) const {
  uint8_t buf[kHeaderBufSize];
  return VORLAN_TRY(read_entry_header_into(file, offset, buf)).header;
}

Result<PackSlot::HeaderRead> PackSlot::read_entry_header_into(const PackFile& file, uint64_t offset,
                                                              std::span<uint8_t> buf) const {
  auto n = file.pread(buf, offset);
  if (!n) {
    return Err(PackReadError{.kind = PackReadError::Kind::kEntryHeader,
                             .entry_header = {.kind = EntryHeaderError::Kind::kIo,
                                              .offset = offset,
                                              .source = base::share_cause(n.error())}});
  }
  // Near the end of the file the read may be short, so only the bytes that arrived are decoded,
  // not the rest of the buffer.
  const git::EntryHeader h = VORLAN_TRY(decode_entry_header(buf.first(*n), offset));
  return HeaderRead{.header = h, .bytes_read = *n};
}

Result<git::EntryHeader> PackSlot::decode_entry_header(std::span<const uint8_t> bytes,
                                                       uint64_t offset) {
  auto fail = [&](EntryHeaderError e) -> Result<git::EntryHeader> {
    return Err(
        PackReadError{.kind = PackReadError::Kind::kEntryHeader, .entry_header = std::move(e)});
  };
  if (bytes.empty()) return fail({.kind = EntryHeaderError::Kind::kEmptyRead, .offset = offset});
  auto h = git::decode_entry_header(bytes.data(), bytes.size(), offset);
  if (!h) {
    return fail({.kind = EntryHeaderError::Kind::kParse, .offset = offset, .source = h.error()});
  }
  return *h;
}

PackReadError PackSlot::trailer_mismatch_error() const {
  return PackReadError{
      .kind = PackReadError::Kind::kIntegrity,
      .text =
          fmt::format("{}: does not end with the pack checksum recorded in its index", pack_path_)};
}

PackReadError PackSlot::entry_range_error(uint64_t offset, uint64_t end, uint64_t trailer) const {
  return PackReadError{
      .kind = PackReadError::Kind::kIntegrity,
      .text = fmt::format("invalid raw entry range {}..{} for pack data ending at {} in {}", offset,
                          end, trailer, pack_path_)};
}

PackReadError PackSlot::delta_entry_error(uint64_t offset) const {
  return PackReadError{
      .kind = PackReadError::Kind::kIntegrity,
      .text = fmt::format("unexpected delta entry at offset {} in {}", offset, pack_path_)};
}

// Offsets 300, 12 and 150 at positions 0, 1 and 2 with the trailer at 500 give the ends 500, 150
// and 300. If two entries share an offset, the one at the lower position gets an end equal to its
// start, which raw_entry_reader refuses.
void PackSlot::compute_end_offsets(uint64_t trailer) {
  uint32_t n = index_.count();
  std::vector<std::pair<uint64_t, uint32_t>> by_offset(n);
  for (uint32_t i = 0; i < n; ++i) by_offset[i] = {index_.offset_at(i), i};
  std::sort(by_offset.begin(), by_offset.end());
  // The entry with the highest offset has no successor, so it keeps this value.
  end_offsets_.assign(n, trailer);
  for (uint32_t k = 0; k + 1 < n; ++k) end_offsets_[by_offset[k].second] = by_offset[k + 1].first;
  end_offsets_trailer_ = trailer;
}

void PackSlot::lay_out_entries() {
  sorted_offsets_.resize(index_.count());
  for (uint32_t i = 0; i < index_.count(); ++i) sorted_offsets_[i] = index_.offset_at(i);
  std::sort(sorted_offsets_.begin(), sorted_offsets_.end());
  laid_out_ = true;
}

std::optional<uint64_t> PackSlot::entry_extent(const PackFile& file, uint64_t offset) {
  if (!laid_out_) {
    // With 6,400 entries the quotient is 100, so the 256th call sorts; with 64,000 it is 1,000,
    // and the first 999 calls return nothing.
    if (++reads_ < std::max(kReadsBeforeLayout, index_.count() / kEntriesPerRead)) {
      return std::nullopt;
    }
    lay_out_entries();
  }
  const uint64_t size = file.size_at_open();
  // The last 20 bytes are the pack checksum; a shorter file counts as having no data, which also
  // keeps the subtraction from wrapping.
  const uint64_t data_end = size >= 20 ? size - 20 : 0;
  if (offset >= data_end) return std::nullopt;
  // Looks for an offset strictly greater, so the result is never zero, even with duplicates. With
  // entries at 12 and 100 in a 220-byte file, the extents are 88 and 100.
  auto next = std::upper_bound(sorted_offsets_.begin(), sorted_offsets_.end(), offset);
  return (next == sorted_offsets_.end() ? data_end : std::min(*next, data_end)) - offset;
}

Result<RawEntryReader> PackSlot::raw_entry_reader(std::shared_ptr<const PackFile> file,
                                                  uint32_t pos) {
  auto io = [](const base::IoError& e) {
    return PackReadError{.kind = PackReadError::Kind::kIo, .source = base::share_cause(e)};
  };
  auto size = file->size();
  if (!size) return Err(io(size.error()));
  uint64_t trailer = *size >= 20 ? *size - 20 : 0;
  // The check is remembered by trailer position alone, so `file` must be the one this slot has
  // open; a changed length moves the trailer and forces a new check.
  if (verified_trailer_ != trailer) {
    // Cleared first, so that a failed read or a mismatch leaves nothing marked as verified.
    verified_trailer_.reset();
    uint8_t sum[20];
    auto n = file->pread(std::span<uint8_t>(sum, sizeof sum), trailer);
    if (!n) return Err(io(n.error()));
    // A file under 20 bytes is read from 0 and comes up short, so it is refused here too.
    if (*n != sizeof sum || std::memcmp(sum, index_.pack_checksum(), sizeof sum) != 0) {
      return Err(trailer_mismatch_error());
    }
    verified_trailer_ = trailer;
  }
  uint64_t offset = index_.offset_at(pos);
  // The table depends only on the index and the trailer position, so it is sorted once and reused
  // while the length stays the same.
  if (end_offsets_trailer_ != trailer) compute_end_offsets(trailer);
  uint64_t end = end_offsets_[pos];
  // Must precede the subtraction below, which would wrap if the end lay before the start.
  if (offset >= end || end > trailer) return Err(entry_range_error(offset, end, trailer));
  return RawEntryReader(std::move(file), offset, end - offset, index_.crc_at(pos));
}

}  // namespace vorlan::storage
