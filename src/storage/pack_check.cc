/*
 * Decides whether a pack and its index belong together, from the pack's length, first 12 and last
 * 20 bytes and the index itself. check_pack_files opens both and passes them to check_pack_pair,
 * which stops at the first mismatch. Mismatches become kIntegrity errors, while failed opens and
 * reads keep kinds of their own; pack_is_damaged relies on that split.
 */
#include "src/storage/pack_check.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "src/base/endian.h"
#include "src/git/format_error.h"

namespace vorlan::storage {
namespace {

using base::PackReadError;

constexpr size_t kHeaderSize = 12;
constexpr size_t kTrailerSize = 20;

PackReadError damaged(const std::string& pack_path, std::string what) {
  return PackReadError{.kind = PackReadError::Kind::kIntegrity,
                       .text = fmt::format("{}: damaged pack: {}", pack_path, what)};
}

}  // namespace

// The caller must supply at least 8 readable bytes: the magic and a big-endian version.
bool is_pack_header(const uint8_t* header) {
  const uint32_t version = base::load_be32(header + 4);
  return std::memcmp(header, "PACK", 4) == 0 && (version == 2 || version == 3);
}

Result<void> check_pack_pair(const git::PackIndex& index, const PackFile& file,
                             const std::string& pack_path) {
  auto size = file.size();
  if (!size) {
    return Err(PackReadError{.kind = PackReadError::Kind::kIo,
                             .source = base::share_cause(std::move(size).error())});
  }
  // At least 12 + 20 = 32 bytes are needed; this also keeps the trailer offset, size minus 20,
  // from wrapping below zero.
  if (*size < kHeaderSize + kTrailerSize) {
    return Err(
        damaged(pack_path, fmt::format("{} bytes, shorter than a pack header and trailer", *size)));
  }
  std::array<uint8_t, kHeaderSize> header{};
  std::array<uint8_t, kTrailerSize> trailer{};
  for (auto [dst, offset] : {std::pair{std::span<uint8_t>(header), uint64_t{0}},
                             std::pair{std::span<uint8_t>(trailer), *size - kTrailerSize}}) {
    auto n = file.pread(dst, offset);
    if (!n) {
      return Err(PackReadError{.kind = PackReadError::Kind::kIo,
                               .source = base::share_cause(std::move(n).error())});
    }
    // The length was checked above, so a short read means the file shrank since; that counts as
    // damage, not as an I/O error.
    if (*n != dst.size()) return Err(damaged(pack_path, "cut short while it was checked"));
  }
  if (!is_pack_header(header.data())) return Err(damaged(pack_path, "no pack header"));
  const uint32_t count = base::load_be32(header.data() + 8);
  if (count != index.count()) {
    return Err(damaged(
        pack_path, fmt::format("holds {} objects where its index lists {}", count, index.count())));
  }
  // Compares two recorded checksums, which ties this index to this pack; the pack's contents are
  // not hashed here.
  if (std::memcmp(trailer.data(), index.pack_checksum(), kTrailerSize) != 0) {
    return Err(damaged(pack_path, "does not end with the pack checksum recorded in its index"));
  }
  if (!index.checksum_matches()) {
    return Err(damaged(pack_path, "its index does not end with the checksum of its contents"));
  }
  return {};
}

Result<void> check_pack_files(const std::string& index_path, const std::string& pack_path) {
  auto index = git::PackIndex::open(index_path);
  if (!index) {
    // An index that opens but cannot be parsed counts as damage to the pair. Other causes stay
    // kIndexOpen, for which pack_is_damaged answers false.
    if (dynamic_cast<const git::FormatError*>(index.error().get()) != nullptr) {
      return Err(damaged(pack_path, index.error()->message()));
    }
    return Err(PackReadError{.kind = PackReadError::Kind::kIndexOpen, .source = index.error()});
  }
  auto file = PackFile::open(pack_path);
  if (!file) {
    return Err(PackReadError{.kind = PackReadError::Kind::kPackOpen,
                             .path = pack_path,
                             .source = base::share_cause(file.error())});
  }
  return check_pack_pair(*index, **file, pack_path);
}

bool pack_is_damaged(const Error& error) {
  const auto* pr = error.get<PackReadError>();
  return pr != nullptr && pr->kind == PackReadError::Kind::kIntegrity;
}

}  // namespace vorlan::storage
