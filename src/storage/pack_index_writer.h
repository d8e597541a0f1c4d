// write_v2_index writes the version 2 Git pack index of one pack that PackWriter has just
// finished, from the per-entry records collected while the pack was written. It writes to a sink
// and does no file handling of its own.
//
// Pure function over its arguments; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "src/base/result.h"
#include "src/git/object_id.h"
#include "src/storage/buffered_writer.h"

namespace vorlan::storage {

// One entry of a pack, recorded in write order.
struct IndexEntryMeta {
  uint64_t offset = 0;  // of the entry's first header byte in the pack
  git::ObjectId oid;
  uint32_t crc32 = 0;  // of the entry's bytes in the pack (header and compressed data)
};

using PackChecksum = std::array<uint8_t, 20>;

// Sorts `entries` by id (repeated ids stay, adjacent) and writes the index: magic, version,
// fan-out, ids, CRCs, offsets (2^31 and above through the large-offset table), the pack checksum
// and the SHA-1 of everything before. Errors: Io (sink), Pack kWriteFailed (too many large
// offsets, or the digest refused the input).
Result<void> write_v2_index(BufferedWriter& sink, std::vector<IndexEntryMeta>& entries,
                            const PackChecksum& pack_checksum);

}  // namespace vorlan::storage
