// The header of one pack entry: its type, the size of the object (or, for a delta, of the delta
// data), and for deltas the base: an offset back in the same pack (OFS_DELTA) or an object id
// (REF_DELTA). encode_entry_header writes the header of a whole object; decode_entry_header reads
// any header from the bytes at an entry's offset and refuses malformed ones.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/base/cause.h"
#include "src/base/result.h"
#include "src/git/object_id.h"

namespace vorlan::git {

enum class EntryType : uint8_t {
  kCommit = 1,
  kTree = 2,
  kBlob = 3,
  kTag = 4,
  kOfsDelta = 6,
  kRefDelta = 7,
};

inline bool is_delta(EntryType t) { return t == EntryType::kOfsDelta || t == EntryType::kRefDelta; }

struct EntryHeader {
  EntryType type;
  uint64_t size = 0;         // object size; for a delta, the size of the delta data
  uint32_t header_len = 0;   // bytes before the zlib stream, base reference included
  uint64_t base_offset = 0;  // OFS_DELTA: the base entry's offset in the pack
  ObjectId base_id;          // REF_DELTA: the base object's id
};

// The longest header: 10 size bytes (a 64-bit size) and a 20-byte base id.
inline constexpr size_t kMaxEntryHeaderSize = 32;

// Writes the header of a whole object of `kind` and `size` into `out` (at least 10 bytes);
// returns its length (1 to 10).
size_t encode_entry_header(ObjectKind kind, uint64_t size, uint8_t* out);

// Decodes the header in `bytes` (as many as could be read at `entry_offset`, which is needed to
// resolve an OFS_DELTA base). Failures are FormatErrors.
Result<EntryHeader, base::CausePtr> decode_entry_header(const uint8_t* bytes, size_t len,
                                                        uint64_t entry_offset);

}  // namespace vorlan::git
