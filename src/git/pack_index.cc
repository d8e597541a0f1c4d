#include "src/git/pack_index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "src/base/io_error.h"
#include "src/git/format_error.h"

namespace vorlan::git {

namespace {

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint64_t be64(const uint8_t* p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }

constexpr uint8_t kV2Magic[4] = {0xff, 0x74, 0x4f, 0x63};
constexpr size_t kFanoutSize = 256 * 4;
constexpr size_t kTrailerSize = 40;  // pack checksum and index checksum

}  // namespace

Result<PackIndex, base::CausePtr> PackIndex::open(const std::string& path) {
  // O_NONBLOCK: a named pipe in the place of an index must not wait for a writer; it is refused
  // just below. Reads of a regular file do not heed the flag.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Err(base::share_cause(base::IoError::last()));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    auto e = base::IoError::last();
    ::close(fd);
    return Err(base::share_cause(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err(format_error("pack index " + path + " is not a regular file"));
  }
  size_t size = static_cast<size_t>(st.st_size);
  if (size < kFanoutSize + kTrailerSize) {
    ::close(fd);
    return Err(
        format_error("pack index " + path + " is too small (" + std::to_string(size) + " bytes)"));
  }
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  auto map_error = base::IoError::last();
  ::close(fd);
  if (map == MAP_FAILED) return Err(base::share_cause(map_error));

  PackIndex idx;
  idx.base_ = static_cast<const uint8_t*>(map);
  idx.size_ = size;
  const uint8_t* b = idx.base_;
  auto fail = [&](std::string what) -> Result<PackIndex, base::CausePtr> {
    return Err(format_error("pack index " + path + ": " + what));
  };
  if (std::memcmp(b, kV2Magic, 4) == 0) {
    idx.version_ = be32(b + 4);
    if (idx.version_ != 2) return fail("unsupported version " + std::to_string(idx.version_));
    idx.fanout_ = b + 8;
  } else {
    idx.version_ = 1;
    idx.fanout_ = b;
  }
  uint32_t prev = 0;
  for (int i = 0; i < 256; ++i) {
    uint32_t n = be32(idx.fanout_ + 4 * i);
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

PackIndex::PackIndex(PackIndex&& other) noexcept { *this = std::move(other); }

PackIndex& PackIndex::operator=(PackIndex&& other) noexcept {
  if (this != &other) {
    release();
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
    version_ = other.version_;
    count_ = other.count_;
    fanout_ = other.fanout_;
    ids_ = other.ids_;
    crcs_ = other.crcs_;
    offsets_ = other.offsets_;
    large_ = other.large_;
    large_count_ = other.large_count_;
  }
  return *this;
}

PackIndex::~PackIndex() { release(); }

void PackIndex::release() {
  if (base_ != nullptr) ::munmap(const_cast<uint8_t*>(base_), size_);
  base_ = nullptr;
}

ObjectId PackIndex::id_at(uint32_t pos) const {
  return ObjectId::from_bytes(version_ == 1 ? ids_ + size_t{pos} * 24 + 4
                                            : ids_ + size_t{pos} * 20);
}

std::optional<uint32_t> PackIndex::lookup(const ObjectId& id) const {
  uint8_t first = id.data()[0];
  uint32_t lo = first == 0 ? 0 : be32(fanout_ + 4 * (first - 1));
  uint32_t hi = be32(fanout_ + 4 * first);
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
  if (version_ == 1) return be32(ids_ + size_t{pos} * 24);
  uint32_t off = be32(offsets_ + size_t{pos} * 4);
  if ((off & 0x80000000u) == 0) return off;
  uint64_t k = off & 0x7fffffffu;
  if (k >= large_count_) return kBadOffset;
  return be64(large_ + k * 8);
}

std::optional<uint32_t> PackIndex::crc_at(uint32_t pos) const {
  if (version_ == 1) return std::nullopt;
  return be32(crcs_ + size_t{pos} * 4);
}

}  // namespace vorlan::git
