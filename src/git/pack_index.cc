#include "src/git/pack_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "src/base/endian.h"
#include "src/base/io_error.h"
#include "src/base/unique_fd.h"
#include "src/git/format_error.h"
#include "src/git/sha1.h"

namespace vorlan::git {

namespace {

constexpr uint8_t kV2Magic[4] = {0xff, 0x74, 0x4f, 0x63};
constexpr size_t kFanoutSize = 256 * 4;
constexpr size_t kTrailerSize = 40;  // pack checksum and index checksum

}  // namespace

Result<PackIndex, base::CausePtr> PackIndex::open(const std::string& path) {
  // O_NONBLOCK: a named pipe in the place of an index must not wait for a writer; it is refused
  // just below. Reads of a regular file do not heed the flag.
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Err(base::share_cause(base::IoError::last()));
  return open(fd.get(), path);
}

Result<PackIndex, base::CausePtr> PackIndex::open(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Err(base::share_cause(base::IoError::last()));
  if (!S_ISREG(st.st_mode)) {
    return Err(format_error("pack index " + path + " is not a regular file"));
  }
  auto map = base::MappedFile::map(fd);
  if (!map) return Err(base::share_cause(std::move(map).error()));
  const size_t size = map->size();
  if (size < kFanoutSize + kTrailerSize) {
    return Err(
        format_error("pack index " + path + " is too small (" + std::to_string(size) + " bytes)"));
  }

  PackIndex idx;
  idx.map_ = std::move(*map);
  const uint8_t* b = idx.map_.data();
  auto fail = [&](std::string what) -> Result<PackIndex, base::CausePtr> {
    return Err(format_error("pack index " + path + ": " + what));
  };
  if (std::memcmp(b, kV2Magic, 4) == 0) {
    idx.version_ = base::load_be32(b + 4);
    if (idx.version_ != 2) return fail("unsupported version " + std::to_string(idx.version_));
    idx.fanout_ = b + 8;
  } else {
    idx.version_ = 1;
    idx.fanout_ = b;
  }
  uint32_t prev = 0;
  for (int i = 0; i < 256; ++i) {
    uint32_t n = base::load_be32(idx.fanout_ + 4 * i);
    if (n < prev) return fail("fan-out table is not ascending");
    prev = n;
  }
  idx.count_ = prev;
  uint64_t n = idx.count_;
  if (idx.version_ == 1) {
    uint64_t want = kFanoutSize + n * 24 + kTrailerSize;
    if (size != want)
      return fail("size " + std::to_string(size) + " does not fit " + std::to_string(n) +
                  " entries");
    idx.ids_ = b + kFanoutSize;
  } else {
    uint64_t min = 8 + kFanoutSize + n * 28 + kTrailerSize;
    if (size < min || (size - min) % 8 != 0 || (size - min) / 8 > n) {
      return fail("size " + std::to_string(size) + " does not fit " + std::to_string(n) +
                  " entries");
    }
    idx.ids_ = b + 8 + kFanoutSize;
    idx.crcs_ = idx.ids_ + n * 20;
    idx.offsets_ = idx.crcs_ + n * 4;
    idx.large_ = idx.offsets_ + n * 4;
    idx.large_count_ = (size - min) / 8;
  }
  return idx;
}

PackIndex::PackIndex(PackIndex&& other) noexcept = default;
PackIndex& PackIndex::operator=(PackIndex&& other) noexcept = default;
PackIndex::~PackIndex() = default;

ObjectId PackIndex::id_at(uint32_t pos) const {
  return ObjectId::from_bytes(version_ == 1 ? ids_ + size_t{pos} * 24 + 4
                                            : ids_ + size_t{pos} * 20);
}

std::optional<uint32_t> PackIndex::lookup(const ObjectId& id) const {
  uint8_t first = id.data()[0];
  // The table was checked when the file was opened, but the mapping shows the file as it is now:
  // bytes written over it since (a flipped bit, a block of zeros) must not send the bisection
  // past the ids, which would read outside the mapping. A bound made so finds nothing, or an id
  // the bisection compares whole.
  uint32_t hi = std::min(base::load_be32(fanout_ + 4 * first), count_);
  uint32_t lo = first == 0 ? 0 : std::min(base::load_be32(fanout_ + 4 * (first - 1)), hi);
  size_t stride = version_ == 1 ? 24 : 20;
  const uint8_t* ids = version_ == 1 ? ids_ + 4 : ids_;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    int c = std::memcmp(ids + size_t{mid} * stride, id.data(), ObjectId::kSize);
    if (c == 0) return mid;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

uint64_t PackIndex::offset_at(uint32_t pos) const {
  if (version_ == 1) return base::load_be32(ids_ + size_t{pos} * 24);
  uint32_t off = base::load_be32(offsets_ + size_t{pos} * 4);
  if ((off & 0x80000000u) == 0) return off;
  uint64_t k = off & 0x7fffffffu;
  if (k >= large_count_) return kBadOffset;
  return base::load_be64(large_ + k * 8);
}

std::optional<uint32_t> PackIndex::crc_at(uint32_t pos) const {
  if (version_ == 1) return std::nullopt;
  return base::load_be32(crcs_ + size_t{pos} * 4);
}

bool PackIndex::checksum_matches() const {
  const size_t body = map_.size() - 20;
  auto sum = sha1(std::string_view(reinterpret_cast<const char*>(map_.data()), body));
  return sum && std::memcmp(sum->bytes().data(), map_.data() + body, 20) == 0;
}

}  // namespace vorlan::git
