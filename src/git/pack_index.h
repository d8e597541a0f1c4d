// PackIndex is a Git pack index file (version 1 or 2, SHA-1 ids), memory-mapped for its whole
// life: lookup of an id through the fan-out table and bisection, and the id, pack offset and
// CRC-32 of the entry at a position. The file's structure (magic, version, fan-out order, size)
// is checked when it is opened; the entries themselves are not.
//
// Ownership: one owner; movable, not copyable. All methods are const and may be called from
// several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "src/base/cause.h"
#include "src/base/mapped_file.h"
#include "src/base/result.h"
#include "src/git/object_id.h"

namespace vorlan::git {

class PackIndex {
 public:
  // An offset no pack has: what offset_at() gives for a large-offset reference outside the table.
  static constexpr uint64_t kBadOffset = UINT64_MAX;

  // Maps and checks the index at `path`, which must be a regular file (a named pipe is refused
  // without waiting for a writer); failures are an I/O error or a FormatError.
  static Result<PackIndex, base::CausePtr> open(const std::string& path);
  // The same for the index open at `fd` (named `path` in errors), for a caller that needs to know
  // which file it read; the descriptor stays the caller's.
  static Result<PackIndex, base::CausePtr> open(int fd, const std::string& path);

  PackIndex(PackIndex&& other) noexcept;
  PackIndex& operator=(PackIndex&& other) noexcept;
  PackIndex(const PackIndex&) = delete;
  PackIndex& operator=(const PackIndex&) = delete;
  ~PackIndex();

  uint32_t version() const { return version_; }
  uint32_t count() const { return count_; }

  // Position of `id` in the index (ids are sorted), or nothing.
  std::optional<uint32_t> lookup(const ObjectId& id) const;
  ObjectId id_at(uint32_t pos) const;
  uint64_t offset_at(uint32_t pos) const;
  // The entry's CRC-32; version 1 indexes record none.
  std::optional<uint32_t> crc_at(uint32_t pos) const;
  // The pack's trailing checksum as the index records it (20 bytes).
  const uint8_t* pack_checksum() const { return map_.data() + map_.size() - 40; }
  // Whether the index ends with the SHA-1 of everything before it, as its writer put it there:
  // an index cut short, or partly overwritten, fails this where its structure may still pass.
  bool checksum_matches() const;

 private:
  PackIndex() = default;

  base::MappedFile map_;
  uint32_t version_ = 0;
  uint32_t count_ = 0;
  const uint8_t* fanout_ = nullptr;   // 256 big-endian counts
  const uint8_t* ids_ = nullptr;      // v2: 20-byte ids; v1: 24-byte records (offset, id)
  const uint8_t* crcs_ = nullptr;     // v2 only
  const uint8_t* offsets_ = nullptr;  // v2 only
  const uint8_t* large_ = nullptr;    // v2 only
  uint64_t large_count_ = 0;
};

}  // namespace vorlan::git
