// PackWriter turns a stream of Git objects into finished version 2 packs, each with its version 2
// index beside it, in one pack directory. Objects are stored whole (never as deltas), deflated
// at level 1, and their ids are computed in the same pass that writes them. A pack is written
// to a temporary file (".tmp" and 6 random characters) and gets its final name
// "pack-<checksum>.pack" only when complete, its index after it, so a reader listing the
// directory's index files never sees half a pack. With a split threshold, a pack is finished as
// soon as it reaches that size and the next object starts a new one.
//
// Git refuses a pack that holds an object twice (verify-pack, index-pack --strict): content
// written again while its object is in the open pack (two files of one content in one pass) is
// cut back out, and its id returned as for the first copy. Raw entry copies are taken as given;
// their callers list each id once.
//
// The first failure inside an entry poisons the writer: every later write, copy and finish()
// refuses. Packs finished before stay as complete pairs.
//
// A pack's header holds its entry count and its trailer the SHA-1 of every byte before it. By
// default the count is patched in when the pack is finished and the checksum computed from one
// re-read of the whole file. A caller that knows the count beforehand announces it: the header is
// then written with it and the checksum computed as the bytes are written, through a larger buffer,
// so the finished pack is never read back. A caller that also needs the SHA-256 of the finished
// file asks for it: it is computed in the same pass, from the same blocks as the checksum.
//
// Ownership: one caller at a time; not thread-safe (several writers may share a directory).
// Movable. Destroying a writer without finish() removes its temporary pack.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "src/base/io_error.h"
#include "src/base/result.h"
#include "src/base/temp_file.h"
#include "src/git/object_id.h"
#include "src/git/sha1.h"
#include "src/git/sha256.h"
#include "src/git/trailer_sha1.h"
#include "src/git/zlib_codec.h"
#include "src/storage/buffered_writer.h"
#include "src/storage/byte_source.h"
#include "src/storage/pack_index_writer.h"
#include "src/storage/raw_entry_reader.h"

namespace vorlan::storage {

class PackSink;
class Crc32Writer;

class PackWriter {
 public:
  // Why write_object_or_reject took an entry back out of the pack.
  enum class Rejection : uint8_t {
    kSizeChanged,  // the source had fewer or more bytes than declared
    kCollision,    // the SHA-1 flagged the content as a collision attack
  };

  // A pack this writer finished. `created` is false when a pack of the same name (and so the same
  // content) was in the directory already: that file is not this writer's to remove.
  struct PackWriterOutput {
    std::string pack_path;
    bool created = true;
    // The length of the pack file.
    uint64_t size = 0;
    // The SHA-256 of the whole pack file, trailer included, when it was asked for and the pack
    // was written as one stream (see stream_file_sha256); otherwise the caller reads the file.
    std::optional<git::Sha256Digest> sha256;
  };

  // Touches nothing on disk. `split_threshold`: finish a pack once it holds this many bytes.
  PackWriter(std::string pack_dir, std::optional<uint64_t> split_threshold);
  PackWriter(PackWriter&&) noexcept;
  PackWriter& operator=(PackWriter&&) noexcept;
  PackWriter(const PackWriter&) = delete;
  PackWriter& operator=(const PackWriter&) = delete;
  ~PackWriter();

  // Stores a whole object held in memory; returns its id.
  Result<git::ObjectId> write_object_from_slice(git::ObjectKind kind, std::string_view bytes);

  // Stores the object whose `size` bytes `source` yields; a source with fewer or more bytes
  // fails ("body size mismatch: declared {}, got {}", "body size overrun: declared {}, source
  // has more data") and poisons the writer. `Source` is a ByteSource or any type with the same
  // read() (LooseReader, RawEntryReader, ...).
  template <typename Source>
  Result<git::ObjectId> write_object_from_reader(git::ObjectKind kind, uint64_t size,
                                                 Source& source);

  // Like write_object_from_reader, but a source that turns out shorter or longer than `size`, or
  // content that the SHA-1 flags as a collision attack, does not poison the writer: the entry is
  // cut back out of the pack, which stays as it was before it, and the rejection is returned.
  template <typename Source>
  Result<std::expected<git::ObjectId, Rejection>> write_object_or_reject(git::ObjectKind kind,
                                                                         uint64_t size,
                                                                         Source& source);

  // Appends the `entry_len` raw bytes of an entry of another pack, byte for byte, under `oid`
  // (taken as given). With `expected_crc`, the copied bytes must have that CRC-32.
  Result<void> copy_entry_from_reader(const git::ObjectId& oid, RawEntryReader& reader,
                                      uint64_t entry_len, std::optional<uint32_t> expected_crc);

  // The bytes of the pack entry that write_object_from_slice writes for `bytes` (the entry header,
  // then the deflated stream), into `out` (replaced), with the caller's `deflater`. Safe to call
  // from any thread: entries encoded ahead on several threads can be appended with
  // copy_entry_from_slice. The same input through a deflater that went through the same streams
  // gives the same bytes; igzip's output for a small stream can depend on the streams before it,
  // so an entry encoded ahead is the same object, not always the same bytes, as one written in
  // place.
  static Result<void> encode_entry(git::ObjectKind kind, std::string_view bytes,
                                   git::Deflater& deflater, std::string& out);

  // Appends the raw bytes `entry` of an entry of another pack (held in memory, e.g. mapped),
  // byte for byte, under `oid`. With `expected_crc` the bytes must have that CRC-32; they are
  // checked before anything is written, so a mismatch (PackError kCrc32Mismatch) leaves the
  // pack as it was and does not poison the writer. An empty `entry` poisons it, as for
  // copy_entry_from_reader.
  Result<void> copy_entry_from_slice(const git::ObjectId& oid, std::span<const uint8_t> entry,
                                     std::optional<uint32_t> expected_crc);

  // Announces that the next pack this writer opens will hold exactly `count` entries; before the
  // first write of that pack only (later, it applies to the pack after it). Its header carries
  // the count from the start and its checksum is computed while it is written. Should the pack
  // end with another count (a roll-over at the split threshold, a rejected entry, a wrong
  // announcement), it is finished the ordinary way, count patched and file re-read: a wrong
  // announcement costs time, never a wrong pack. A count beyond what a pack header can hold is
  // not announced.
  void announce_entry_count(uint64_t count) {
    if (count <= UINT32_MAX) announced_count_ = static_cast<uint32_t>(count);
  }

  // Asks for the SHA-256 of every pack file that is written as one stream under an announced
  // count, computed while it is written (PackWriterOutput::sha256). Before the first write.
  void stream_file_sha256() { file_sha_wanted_ = true; }

  // Finishes the open pack, if any, and returns the ".pack" paths of every pack this writer
  // finished, in order.
  Result<std::vector<std::string>> finish() &&;
  // The same, telling for each pack whether this writer created it.
  Result<std::vector<PackWriterOutput>> finish_packs() &&;

  // For tests: content with this object id is treated as content the SHA-1 flags as a collision
  // attack. No such blob is known: a collision crafted for plain SHA-1 (SHAttered, Shambles) is
  // none once the object header is hashed in front of it.
  void treat_as_collision_for_testing(const git::ObjectId& oid) { collision_for_testing_ = oid; }

  bool poisoned() const { return poisoned_; }
  uint32_t entry_count() const { return entry_count_; }
  // Bytes of the current pack so far, the 12-byte header included.
  uint64_t offset() const { return offset_; }

 private:
  class SourceRef;
  template <typename Source>
  class SourceAdapter;

  Result<git::ObjectId> write_object(git::ObjectKind kind, uint64_t size, std::string_view slice,
                                     ByteSource* source);
  // `may_reject`: a size change or collision rolls the entry back instead of poisoning.
  Result<std::expected<git::ObjectId, Rejection>> write_object_checked(git::ObjectKind kind,
                                                                       uint64_t size,
                                                                       std::string_view slice,
                                                                       ByteSource* source,
                                                                       bool may_reject);
  Result<git::ObjectId> write_entry_body(git::ObjectKind kind, uint64_t size,
                                         std::string_view slice, ByteSource* source,
                                         Crc32Writer& sink, std::optional<Rejection>& rejection);
  // Cuts the temporary pack back to the current offset, dropping a started entry.
  Result<void, base::IoError> roll_back_entry();
  // Marks the writer failed for good; returns `error` for the caller to return.
  std::unexpected<Error> poison(Error error) {
    poisoned_ = true;
    return Err(std::move(error));
  }
  Error poisoned_error() const;
  // The refusal of a raw copy of no bytes, which poisons the writer.
  Error empty_entry_error() const;
  Result<void> ensure_temp_file();
  Result<void> commit_entry(const git::ObjectId& oid, uint32_t crc, uint64_t entry_len);
  Result<void> finalize_current_pack();
  // Patches the entry count into the header, then reads the whole pack into the checksum.
  Result<git::ObjectId> checksum_by_reading(int fd);

  std::string pack_dir_;
  std::optional<uint64_t> split_threshold_;
  std::vector<IndexEntryMeta> entries_;
  // The ids in the current pack, so that content written twice is stored once.
  std::unordered_set<git::ObjectId> ids_;
  std::vector<PackWriterOutput> outputs_;
  std::optional<TempFile> temp_;
  std::unique_ptr<PackSink> temp_writer_;
  // The count the current pack's header was written with (0 when it is patched at the end).
  uint32_t header_count_ = 0;
  std::optional<uint32_t> announced_count_;
  // The running checksum of the current pack while it is written as one stream; also the one
  // that reads a pack back. Object ids go through `sha_`, the collision-detecting SHA-1.
  std::unique_ptr<git::TrailerSha1> pack_sha_;
  // The running SHA-256 of the current pack file, beside `pack_sha_`, when it was asked for.
  bool file_sha_wanted_ = false;
  std::unique_ptr<git::Sha256> file_sha_;
  uint64_t offset_ = 0;
  uint32_t entry_count_ = 0;
  bool poisoned_ = false;
  // Reused for every object: a fresh compressor per object costs more than the compression.
  std::unique_ptr<git::Deflater> deflater_;
  std::unique_ptr<git::Sha1> sha_;
  std::vector<uint8_t> chunk_;
  std::optional<git::ObjectId> collision_for_testing_;
};

template <typename Source>
class PackWriter::SourceAdapter final : public ByteSource {
 public:
  explicit SourceAdapter(Source& s) : s_(s) {}
  Result<size_t, base::IoError> read(std::span<uint8_t> dst) override { return s_.read(dst); }

 private:
  Source& s_;
};

template <typename Source>
Result<git::ObjectId> PackWriter::write_object_from_reader(git::ObjectKind kind, uint64_t size,
                                                           Source& source) {
  if constexpr (std::is_base_of_v<ByteSource, Source>) {
    return write_object(kind, size, {}, &source);
  } else {
    SourceAdapter<Source> adapter(source);
    return write_object(kind, size, {}, &adapter);
  }
}

template <typename Source>
Result<std::expected<git::ObjectId, PackWriter::Rejection>> PackWriter::write_object_or_reject(
    git::ObjectKind kind, uint64_t size, Source& source) {
  if constexpr (std::is_base_of_v<ByteSource, Source>) {
    return write_object_checked(kind, size, {}, &source, true);
  } else {
    SourceAdapter<Source> adapter(source);
    return write_object_checked(kind, size, {}, &adapter, true);
  }
}

}  // namespace vorlan::storage
