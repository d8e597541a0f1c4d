// PackSlot is one pack known to a PackReader: its memory-mapped index, the path of its data file,
// the data file itself once opened (read-only, shared with the RawEntryReaders handed out), the
// stamps of the index and data file it read (taken from their descriptors, so that a copy put at
// either name since is never taken for them), and what has been checked about it: whether the open
// file ends with the checksum the index records, and the end offset of every entry (for raw
// copies).
//
// Ownership: belongs to one PackReader; not thread-safe. Movable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/base/result.h"
#include "src/git/pack_entry.h"
#include "src/git/pack_index.h"
#include "src/storage/file_stamp.h"
#include "src/storage/raw_entry_reader.h"

namespace vorlan::storage {

class PackSlot {
 public:
  // Maps the index (PackReadError kIndexOpen on failure); reads nothing else.
  static Result<PackSlot> load(const std::string& index_path, const std::string& pack_path);

  const git::PackIndex& index() const { return index_; }
  const std::string& pack_path() const { return pack_path_; }
  bool has_open_file() const { return data_file_ != nullptr; }
  // The stamp of the index file mapped, taken from the descriptor it was mapped through.
  const std::optional<FileStamp>& index_stamp() const { return index_stamp_; }
  // The stamp of the data file the slot last opened: of the open file now, or of the one let go
  // as it was when opened; nothing before the first open.
  std::optional<FileStamp> data_stamp() const;

  // The data file, opened on first use (PackReadError kPackOpen).
  Result<std::shared_ptr<const PackFile>> pack_file();
  // Lets go of the data file; the trailer check belonged to it. Its stamp is kept.
  void close_file();

  // The header of the entry at index position `pos` (PackReadError kEntryHeader).
  Result<git::EntryHeader> read_entry_header(const PackFile& file, uint32_t pos) const;
  Result<git::EntryHeader> read_entry_header_at(const PackFile& file, uint64_t offset) const;
  // The same with one read of up to `buf.size()` bytes at `offset` into `buf` (at least 32
  // bytes), so that the start of the entry's data comes with its header. Returns the header
  // and how many bytes were read.
  struct HeaderRead {
    git::EntryHeader header;
    size_t bytes_read = 0;
  };
  Result<HeaderRead> read_entry_header_into(const PackFile& file, uint64_t offset,
                                            std::span<uint8_t> buf) const;
  // The header at the start of `bytes`, read at `offset` of a pack: nothing read is kEmptyRead,
  // bytes that do not decode kParse (both PackReadError kEntryHeader).
  static Result<git::EntryHeader> decode_entry_header(std::span<const uint8_t> bytes,
                                                      uint64_t offset);

  // The integrity errors of this pack's raw reads: its file does not end with the checksum its
  // index records; an entry's range does not lie within the data before that trailer; an entry
  // where a whole object must be is a delta.
  base::PackReadError trailer_mismatch_error() const;
  base::PackReadError entry_range_error(uint64_t offset, uint64_t end, uint64_t trailer) const;
  base::PackReadError delta_entry_error(uint64_t offset) const;

  // How many bytes the entry at `offset` of `file` takes at most: up to the next entry's offset
  // in the pack, or to the checksum after the last entry. Nothing when that is not known, or not
  // yet: entries are put in offset order, one sort of the index, only once the slot has served
  // enough reads to pay for it, so that a few lookups in a large pack cost no sort.
  std::optional<uint64_t> entry_extent(const PackFile& file, uint64_t offset);
  // Puts the entries in offset order now, whatever reads the slot served.
  void lay_out_entries();

  // A reader over the raw bytes of the entry at `pos`, once the file is known to end with the
  // pack checksum the index records and the entry's range lies inside the pack data
  // (PackReadError kIo or kIntegrity otherwise).
  Result<RawEntryReader> raw_entry_reader(std::shared_ptr<const PackFile> file, uint32_t pos);

 private:
  PackSlot(git::PackIndex index, std::optional<FileStamp> index_stamp, std::string pack_path)
      : index_(std::move(index)),
        index_stamp_(std::move(index_stamp)),
        pack_path_(std::move(pack_path)) {}
  void compute_end_offsets(uint64_t trailer);

  std::optional<uint64_t> verified_trailer_;
  git::PackIndex index_;
  std::optional<FileStamp> index_stamp_;
  std::string pack_path_;
  std::vector<uint64_t> end_offsets_;  // by index position
  std::optional<uint64_t> end_offsets_trailer_;
  std::vector<uint64_t> sorted_offsets_;  // every entry's offset, ascending, once laid out
  bool laid_out_ = false;
  uint64_t reads_ = 0;  // entry_extent() calls before the layout
  std::shared_ptr<const PackFile> data_file_;
  std::optional<FileStamp> data_stamp_;  // of data_file_, or of the last one, when opened
};

}  // namespace vorlan::storage
