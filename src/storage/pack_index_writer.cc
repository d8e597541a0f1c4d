/*
 * Sorts the entries once, then walks that same order for each table, so position i names the same
 * object among the ids, the CRCs and the 4-byte offsets. Bytes pass through a local wrapper that
 * hashes them on their way to the sink, and the resulting digest closes the index. A failed write
 * returns at once with the sink part-written, and nothing here flushes it.
 */
#include "src/storage/pack_index_writer.h"

#include <algorithm>

#include "src/git/trailer_sha1.h"

namespace vorlan::storage {

using base::PackError;

namespace {

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Every byte goes to the sink and through the digest.
class HashingSink {
 public:
  explicit HashingSink(BufferedWriter& sink) : sink_(sink) {}
  Result<void> write(const void* data, size_t size) {
    sha_.update(data, size);
    VORLAN_TRY(sink_.write(data, size));
    return {};
  }
  Result<void> be32(uint32_t v) {
    uint8_t b[4];
    put_be32(b, v);
    return write(b, 4);
  }
  git::TrailerSha1& sha() { return sha_; }

 private:
  BufferedWriter& sink_;
  git::TrailerSha1 sha_;
};

}  // namespace

Result<void> write_v2_index(BufferedWriter& sink, std::vector<IndexEntryMeta>& entries,
                            const PackChecksum& pack_checksum) {
  // Reorders the caller's own vector; entries with equal ids may land in either order.
  std::sort(entries.begin(), entries.end(),
            [](const IndexEntryMeta& a, const IndexEntryMeta& b) { return a.oid < b.oid; });
  HashingSink out(sink);
  static constexpr uint8_t kMagic[8] = {0xff, 0x74, 0x4f, 0x63, 0, 0, 0, 2};
  VORLAN_TRY(out.write(kMagic, sizeof kMagic));

  uint32_t counts[256] = {};
  for (const auto& e : entries) ++counts[e.oid.data()[0]];
  std::vector<uint8_t> block(256 * 4);
  uint32_t total = 0;
  for (int i = 0; i < 256; ++i) {
    // Cumulative: ids beginning 00, 02, 02 give 1, 1, 3, and every later slot stays 3, the entry
    // count.
    total += counts[i];
    put_be32(block.data() + 4 * i, total);
  }
  VORLAN_TRY(out.write(block.data(), block.size()));

  for (const auto& e : entries) VORLAN_TRY(out.write(e.oid.data(), git::ObjectId::kSize));
  for (const auto& e : entries) VORLAN_TRY(out.be32(e.crc32));

  std::vector<uint64_t> large;
  for (const auto& e : entries) {
    if (e.offset < 0x80000000ull) {
      VORLAN_TRY(out.be32(static_cast<uint32_t>(e.offset)));
      continue;
    }
    if (large.size() > 0x7fffffffull) {
      return Err(PackError{
          .kind = PackError::Kind::kWriteFailed,
          .source = base::share_cause(base::IoError::custom(
              base::IoErrorKind::kOther,
              "V2 pack index: too many large offsets (exceeds 2^31 entries in 64-bit table)"))});
    }
    // The top bit marks the low 31 bits as a position in the 64-bit table, so the size is taken
    // before the push: the first large offset gets 0x80000000, the second 0x80000001.
    VORLAN_TRY(out.be32(0x80000000u | static_cast<uint32_t>(large.size())));
    large.push_back(e.offset);
  }
  for (uint64_t off : large) {
    VORLAN_TRY(out.be32(static_cast<uint32_t>(off >> 32)));
    VORLAN_TRY(out.be32(static_cast<uint32_t>(off)));
  }
  VORLAN_TRY(out.write(pack_checksum.data(), pack_checksum.size()));

  const git::ObjectId digest = out.sha().finish();
  // Straight to the sink, since the digest does not cover itself.
  VORLAN_TRY(sink.write(digest.data(), git::ObjectId::kSize));
  return {};
}

}  // namespace vorlan::storage
