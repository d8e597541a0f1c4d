#include "src/storage/pack_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "src/base/io.h"
#include "src/base/posix_io.h"
#include "src/base/unique_fd.h"
#include "src/git/crc32.h"
#include "src/git/pack_entry.h"
#include "src/storage/pack_sink.h"

namespace vorlan::storage {

using base::PackError;

namespace {

constexpr size_t kChunkSize = 64 * 1024;
constexpr size_t kPackHeaderSize = 12;

// "PACK", version 2, and the entry count, all big-endian.
void encode_pack_header(uint32_t count, uint8_t (&out)[kPackHeaderSize]) {
  constexpr uint8_t kStart[8] = {'P', 'A', 'C', 'K', 0, 0, 0, 2};
  std::memcpy(out, kStart, sizeof kStart);
  out[8] = static_cast<uint8_t>(count >> 24);
  out[9] = static_cast<uint8_t>(count >> 16);
  out[10] = static_cast<uint8_t>(count >> 8);
  out[11] = static_cast<uint8_t>(count);
}

base::IoError invalid_data(std::string text) {
  return base::IoError::custom(base::IoErrorKind::kInvalidData, std::move(text));
}

// Feeds `slice` to `deflater` in steps of kChunkSize, the last one marked as the end, showing each
// step to `on_chunk(data, size)` before it is fed and handing every piece of output to `emit`.
// Every object written whole from memory is deflated here, in place or encoded ahead on another
// thread, so that both give the same bytes.
template <typename OnChunk, typename Emit>
Result<void> deflate_slice(git::Deflater& deflater, std::string_view slice, const OnChunk& on_chunk,
                           const Emit& emit) {
  size_t pos = 0;
  do {
    const size_t n = std::min(kChunkSize, slice.size() - pos);
    on_chunk(slice.data() + pos, n);
    deflater.set_input(slice.data() + pos, n, pos + n == slice.size());
    for (;;) {
      auto piece = deflater.next_output();
      if (!piece) {
        return Err(base::IoError::custom(base::IoErrorKind::kOther, piece.error().message()));
      }
      if (piece->empty()) break;
      VORLAN_TRY(emit(*piece));
    }
    pos += n;
  } while (pos < slice.size());
  return {};
}

}  // namespace

Result<void> PackWriter::encode_entry(git::ObjectKind kind, std::string_view bytes,
                                      git::Deflater& deflater, std::string& out) {
  out.clear();
  uint8_t header[git::kMaxEntryHeaderSize];
  const size_t header_len = git::encode_entry_header(kind, bytes.size(), header);
  out.append(reinterpret_cast<const char*>(header), header_len);
  deflater.reset();
  return deflate_slice(
      deflater, bytes, [](const char*, size_t) {},
      [&](std::span<const uint8_t> piece) -> Result<void> {
        out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return {};
      });
}

PackWriter::PackWriter(std::string pack_dir, std::optional<uint64_t> split_threshold)
    : pack_dir_(std::move(pack_dir)), split_threshold_(split_threshold) {}
PackWriter::PackWriter(PackWriter&&) noexcept = default;
PackWriter& PackWriter::operator=(PackWriter&&) noexcept = default;
PackWriter::~PackWriter() = default;  // an unfinished TempFile removes itself

Error PackWriter::poisoned_error() const {
  return PackError{
      .kind = PackError::Kind::kWriterPoisoned,
      .detail = fmt::format("a previous write or finalization failed (entries written: {}, "
                            "offset: {})",
                            entry_count_, offset_)};
}

Error PackWriter::empty_entry_error() const {
  return PackError{.kind = PackError::Kind::kInvalidEntry,
                   .offset = offset_,
                   .pack_path = pack_dir_,
                   .detail = "entry_len is 0 — cannot copy a zero-length pack entry"};
}

Result<void> PackWriter::ensure_temp_file() {
  if (temp_) return {};
  VORLAN_TRY(io::create_dir_all(pack_dir_));
  TempFile file = VORLAN_TRY(TempFile::create(pack_dir_));
  const uint32_t count = announced_count_.value_or(0);
  uint8_t header[kPackHeaderSize];
  encode_pack_header(count, header);
  VORLAN_TRY(write_all(file.fd(), header, sizeof header));
  git::TrailerSha1* checksum = nullptr;
  git::Sha256* file_digest = nullptr;
  if (announced_count_) {
    if (!pack_sha_) pack_sha_ = std::make_unique<git::TrailerSha1>();
    pack_sha_->reset();
    pack_sha_->update(header, sizeof header);
    checksum = pack_sha_.get();
    if (file_sha_wanted_) {
      if (!file_sha_) file_sha_ = std::make_unique<git::Sha256>();
      file_sha_->reset();
      file_sha_->update(header, sizeof header);
      file_digest = file_sha_.get();
    }
  }
  announced_count_.reset();
  temp_writer_ = std::make_unique<PackSink>(file.fd(), checksum, file_digest);
  temp_ = std::move(file);
  header_count_ = count;
  offset_ = kPackHeaderSize;
  if (!deflater_) {
    deflater_ = std::make_unique<git::Deflater>();
    sha_ = std::make_unique<git::Sha1>();
    chunk_.resize(kChunkSize);
  }
  return {};
}

Result<git::ObjectId> PackWriter::write_object_from_slice(git::ObjectKind kind,
                                                          std::string_view bytes) {
  return write_object(kind, bytes.size(), bytes, nullptr);
}

Result<git::ObjectId> PackWriter::write_object(git::ObjectKind kind, uint64_t size,
                                               std::string_view slice, ByteSource* source) {
  auto written = VORLAN_TRY(write_object_checked(kind, size, slice, source, false));
  return *written;  // nothing is rejected without `may_reject`
}

Result<std::expected<git::ObjectId, PackWriter::Rejection>> PackWriter::write_object_checked(
    git::ObjectKind kind, uint64_t size, std::string_view slice, ByteSource* source,
    bool may_reject) {
  if (poisoned_) return Err(poisoned_error());
  VORLAN_TRY(ensure_temp_file());
  Crc32Writer sink(*temp_writer_);
  std::optional<Rejection> rejection;
  auto id = write_entry_body(kind, size, slice, source, sink, rejection);
  if (!id) {
    if (may_reject && rejection) {
      if (auto r = roll_back_entry(); !r) return poison(r.error());
      return std::expected<git::ObjectId, Rejection>(std::unexpect, *rejection);
    }
    return poison(std::move(id).error());
  }
  if (ids_.contains(*id)) {
    // The open pack holds this object already (two files of one content in one pass): the copy
    // is cut back out, as git's verify-pack and index-pack --strict refuse a pack that holds an
    // object twice.
    if (auto r = roll_back_entry(); !r) return poison(r.error());
    return *id;
  }
  VORLAN_TRY(commit_entry(*id, sink.crc(), sink.count()));
  return *id;
}

Result<void, base::IoError> PackWriter::roll_back_entry() {
  // A streamed checksum cannot follow the cut: the pack's checksum is then computed from the file
  // when the pack is finished, so cutting the file back is all it takes.
  VORLAN_TRY(temp_writer_->flush());
  temp_writer_->drop_checksum();
  if (::ftruncate(temp_->fd(), static_cast<off_t>(offset_)) != 0 ||
      ::lseek(temp_->fd(), static_cast<off_t>(offset_), SEEK_SET) < 0) {
    return Err(base::IoError::last());
  }
  return {};
}

Result<git::ObjectId> PackWriter::write_entry_body(git::ObjectKind kind, uint64_t size,
                                                   std::string_view slice, ByteSource* source,
                                                   Crc32Writer& sink,
                                                   std::optional<Rejection>& rejection) {
  uint8_t header[git::kMaxEntryHeaderSize];
  size_t header_len = git::encode_entry_header(kind, size, header);
  VORLAN_TRY(sink.write(header, header_len));

  sha_->reset();
  sha_->update(git::object_header(kind, size));
  deflater_->reset();

  auto drain = [&]() -> Result<void> {
    for (;;) {
      auto piece = deflater_->next_output();
      if (!piece)
        return Err(base::IoError::custom(base::IoErrorKind::kOther, piece.error().message()));
      if (piece->empty()) return {};
      VORLAN_TRY(sink.write(piece->data(), piece->size()));
    }
  };

  if (source == nullptr) {
    auto hash = [&](const char* data, size_t n) { sha_->update(data, n); };
    auto emit = [&](std::span<const uint8_t> piece) -> Result<void> {
      VORLAN_TRY(sink.write(piece.data(), piece.size()));
      return {};
    };
    VORLAN_TRY(deflate_slice(*deflater_, slice, hash, emit));
  } else {
    // A source whose short reads mark its end is asked for one byte beyond the declared size
    // with the last piece: a short answer then shows the end without another read (for a small
    // file, one read in all), and a full one shows that there is more.
    const bool short_read_is_end = source->short_read_is_end();
    auto overrun = [&]() {
      rejection = Rejection::kSizeChanged;
      return Err(
          invalid_data(fmt::format("body size overrun: declared {}, source has more data", size)));
    };
    uint64_t taken = 0;
    bool ended = false;
    for (;;) {
      const uint64_t left = size - taken;
      size_t want = static_cast<size_t>(std::min<uint64_t>(kChunkSize, left));
      if (short_read_is_end && left < kChunkSize) ++want;
      size_t n = 0;
      if (want > 0) n = VORLAN_TRY(source->read(std::span<uint8_t>(chunk_.data(), want)));
      if (n == 0) {
        ended = short_read_is_end;
        break;
      }
      if (n > left) return overrun();
      taken += n;
      sha_->update(chunk_.data(), n);
      deflater_->set_input(chunk_.data(), n, false);
      VORLAN_TRY(drain());
      // A short read before the declared end is read on from: only the end is taken on trust.
      if (short_read_is_end && n < want && taken == size) {
        ended = true;
        break;
      }
    }
    if (taken < size) {
      rejection = Rejection::kSizeChanged;
      return Err(invalid_data(fmt::format("body size mismatch: declared {}, got {}", size, taken)));
    }
    if (!ended) {
      uint8_t extra;
      size_t more = VORLAN_TRY(source->read(std::span<uint8_t>(&extra, 1)));
      if (more != 0) return overrun();
    }
    deflater_->set_input(nullptr, 0, true);
    VORLAN_TRY(drain());
  }

  auto id = sha_->finish();
  if (id && collision_for_testing_ == *id) id = Err(git::Sha1CollisionError{});
  if (!id) {
    rejection = Rejection::kCollision;
    return Err(base::IoError::custom(base::IoErrorKind::kOther, id.error().message()));
  }
  return *id;
}

Result<void> PackWriter::commit_entry(const git::ObjectId& oid, uint32_t crc, uint64_t entry_len) {
  if (entry_count_ == std::numeric_limits<uint32_t>::max()) {
    return poison(PackError{.kind = PackError::Kind::kWriterPoisoned,
                            .detail = "Pack entry count overflow: exceeded 4294967295 objects (the "
                                      "largest unsigned 32-bit count)"});
  }
  if (entry_len > std::numeric_limits<uint64_t>::max() - offset_) {
    return poison(PackError{.kind = PackError::Kind::kWriterPoisoned,
                            .detail = "Pack offset overflow: entry_offset + entry_len exceeded "
                                      "18446744073709551615"});
  }
  entries_.push_back({.offset = offset_, .oid = oid, .crc32 = crc});
  ids_.insert(oid);
  ++entry_count_;
  offset_ += entry_len;
  if (split_threshold_ && offset_ >= *split_threshold_) {
    if (auto r = finalize_current_pack(); !r) return poison(std::move(r).error());
  }
  return {};
}

Result<void> PackWriter::copy_entry_from_reader(const git::ObjectId& oid, RawEntryReader& reader,
                                                uint64_t entry_len,
                                                std::optional<uint32_t> expected_crc) {
  if (poisoned_) return Err(poisoned_error());
  if (entry_len == 0) return poison(empty_entry_error());
  VORLAN_TRY(ensure_temp_file());
  Crc32Writer sink(*temp_writer_);
  uint64_t copied = 0;
  auto copy = [&]() -> Result<void, base::IoError> {
    while (copied < entry_len) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(kChunkSize, entry_len - copied));
      size_t filled = 0;
      while (filled < want) {
        size_t n =
            VORLAN_TRY(reader.read(std::span<uint8_t>(chunk_.data() + filled, want - filled)));
        if (n == 0) {
          return Err(base::IoError::custom(
              base::IoErrorKind::kUnexpectedEof,
              fmt::format("unexpected EOF at offset {} with {} bytes remaining",
                          reader.start() + copied + filled, entry_len - copied - filled)));
        }
        filled += n;
      }
      VORLAN_TRY(sink.write(chunk_.data(), filled));
      copied += filled;
    }
    return {};
  };
  if (auto r = copy(); !r) return poison(r.error());
  const uint32_t crc = sink.crc();
  if (expected_crc && *expected_crc != crc) {
    return poison(PackError{.kind = PackError::Kind::kCrc32Mismatch,
                            .oid = oid.hex(),
                            .expected = *expected_crc,
                            .computed = crc});
  }
  return commit_entry(oid, crc, entry_len);
}

Result<void> PackWriter::copy_entry_from_slice(const git::ObjectId& oid,
                                               std::span<const uint8_t> entry,
                                               std::optional<uint32_t> expected_crc) {
  if (poisoned_) return Err(poisoned_error());
  if (entry.empty()) return poison(empty_entry_error());
  const uint32_t crc = git::crc32_update(0, entry.data(), entry.size());
  if (expected_crc && *expected_crc != crc) {
    return Err(PackError{.kind = PackError::Kind::kCrc32Mismatch,
                         .oid = oid.hex(),
                         .expected = *expected_crc,
                         .computed = crc});
  }
  VORLAN_TRY(ensure_temp_file());
  if (auto r = temp_writer_->write(entry.data(), entry.size()); !r) return poison(r.error());
  return commit_entry(oid, crc, entry.size());
}

Result<git::ObjectId> PackWriter::checksum_by_reading(int fd) {
  uint8_t header[kPackHeaderSize];
  encode_pack_header(entry_count_, header);
  VORLAN_TRY(pwrite_all(fd, header + 8, 4, 8));
  if (!pack_sha_) pack_sha_ = std::make_unique<git::TrailerSha1>();
  pack_sha_->reset();
  for (uint64_t pos = 0; pos < offset_;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kChunkSize, offset_ - pos));
    const size_t n = VORLAN_TRY(base::pread_some(fd, chunk_.data(), want, pos));
    if (n == 0) {
      return Err(base::IoError::custom(base::IoErrorKind::kUnexpectedEof,
                                       "temporary pack shorter than written"));
    }
    pack_sha_->update(chunk_.data(), n);
    pos += n;
  }
  return pack_sha_->finish();
}

namespace {

// Whether the file at `path` is known not to be the whole pack whose `size` bytes, ending with the
// checksum `digest`, the file `ours` holds: no regular file at all (a directory, a link, a pipe:
// no writer of packs makes one), another length, another end, or other bytes between (a block of
// zeros that a crash or the disk left inside a file of the right size). A file that cannot be
// read tells nothing. Only a pack of the same name costs the comparison, which reads both files
// once.
bool is_damaged_copy(const std::string& path, int ours, uint64_t size,
                     const git::ObjectId& digest) {
  struct stat named;
  if (::lstat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) return true;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<uint64_t>(st.st_size) != size) return true;
  uint8_t tail[git::ObjectId::kSize];
  const ssize_t n = ::pread(fd.get(), tail, sizeof tail, static_cast<off_t>(size - sizeof tail));
  if (n < 0) return false;
  if (n != static_cast<ssize_t>(sizeof tail) ||
      std::memcmp(tail, digest.data(), sizeof tail) != 0) {
    return true;
  }
  std::vector<uint8_t> theirs(64 * 1024), mine(64 * 1024);
  for (uint64_t pos = 0; pos < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(theirs.size(), size - pos));
    auto a = base::pread_some(fd.get(), theirs.data(), want, pos);
    auto b = base::pread_some(ours, mine.data(), want, pos);
    if (!a || !b || *b == 0) return false;
    if (*a == 0) return true;
    const size_t both = std::min(*a, *b);
    if (std::memcmp(theirs.data(), mine.data(), both) != 0) return true;
    pos += both;
  }
  return false;
}

// Puts the finished temporary `file` at `target`; a failure names the target, which is what is
// in the way ("<target>: Is a directory (os error 21)").
Result<void, base::IoError> persist_at(TempFile file, const std::string& target) {
  auto put = std::move(file).persist(target);
  if (put) return {};
  return Err(base::IoError::custom(put.error().kind(),
                                   fmt::format("{}: {}", target, put.error().message())));
}

}  // namespace

Result<void> PackWriter::finalize_current_pack() {
  if (!temp_) return {};
  TempFile pack = std::move(*temp_);
  temp_.reset();
  auto writer = std::move(temp_writer_);
  if (entry_count_ == 0) {
    offset_ = 0;
    entries_.clear();
    ids_.clear();
    return {};  // `pack` removes itself
  }
  VORLAN_TRY(writer->flush());
  // A pack written as one stream under the count it announced has its checksum already.
  const bool streamed = writer->checksummed() && header_count_ == entry_count_;
  const git::ObjectId digest =
      streamed ? pack_sha_->finish() : VORLAN_TRY(checksum_by_reading(pack.fd()));
  VORLAN_TRY(pwrite_all(pack.fd(), digest.data(), git::ObjectId::kSize, offset_));
  std::optional<git::Sha256Digest> file_sha256;
  if (streamed && writer->file_digested()) {
    file_sha_->update(digest.data(), git::ObjectId::kSize);
    file_sha256 = file_sha_->finish();
  }
  const uint64_t size = offset_ + git::ObjectId::kSize;

  TempFile index = VORLAN_TRY(TempFile::create(pack_dir_));
  BufferedWriter index_writer(index.fd());
  VORLAN_TRY(write_v2_index(index_writer, entries_, digest.bytes()));
  VORLAN_TRY(index_writer.flush());

  std::string stem = pack_dir_ + "/pack-" + digest.hex();
  std::string pack_path = stem + ".pack";
  // The name comes from the content: a pack of this name may be there already, and is then
  // another writer's, never ours to remove. A hard link takes the name only if it is free, in one
  // step, so "created" cannot be wrong even when another writer finishes the same pack at the
  // same moment; the temporary name goes with `pack`.
  bool created = true;
  if (::link(pack.path().c_str(), pack_path.c_str()) != 0) {
    if (errno == EEXIST) {
      created = false;
      // Nothing is synced: a power loss can leave a pack of this name empty, cut short or with
      // zeros inside, and an index of ours beside it would name objects that cannot be read.
      // Such a file is replaced by this whole one (another writer of the same pack writes the
      // same bytes).
      if (is_damaged_copy(pack_path, pack.fd(), size, digest)) {
        VORLAN_TRY(persist_at(std::move(pack), pack_path));
        created = true;
      }
    } else {
      // A file system without hard links: fall back to looking first, then renaming.
      struct stat existing;
      created = ::lstat(pack_path.c_str(), &existing) != 0;
      VORLAN_TRY(persist_at(std::move(pack), pack_path));
    }
  }
  if (auto r = persist_at(std::move(index), stem + ".idx"); !r) {
    if (created) ::unlink(pack_path.c_str());  // never leave a pack of ours without its index
    return Err(r.error());
  }
  outputs_.push_back(
      {.pack_path = std::move(pack_path), .created = created, .size = size, .sha256 = file_sha256});
  entry_count_ = 0;
  offset_ = 0;
  entries_.clear();
  ids_.clear();
  return {};
}

Result<std::vector<std::string>> PackWriter::finish() && {
  auto packs = VORLAN_TRY(std::move(*this).finish_packs());
  std::vector<std::string> paths;
  paths.reserve(packs.size());
  for (PackWriterOutput& p : packs) paths.push_back(std::move(p.pack_path));
  return paths;
}

Result<std::vector<PackWriter::PackWriterOutput>> PackWriter::finish_packs() && {
  if (poisoned_) {
    Error refusal = poisoned_error();
    // The writer is done with: its partial pack goes now, not whenever the object is destroyed.
    temp_writer_.reset();
    temp_.reset();
    return Err(std::move(refusal));
  }
  VORLAN_TRY(finalize_current_pack());
  return std::move(outputs_);
}

}  // namespace vorlan::storage
