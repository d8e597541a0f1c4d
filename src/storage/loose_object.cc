#include "src/storage/loose_object.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "src/base/regular_file.h"
#include "src/git/loose_header.h"

namespace vorlan::storage {
namespace {

// No deflate stream expands by more than this factor (plus a few bytes of stream overhead).
constexpr uint64_t kMaxInflateRatio = 1032;
constexpr size_t kHeaderRoom = 64;
// What a deflate stream may add to the bytes it holds beyond an eighth: its header, trailer and
// the framing of its blocks, with room to spare.
constexpr uint64_t kStreamSlack = 64 * 1024;
// The most the body buffer takes before the first bytes arrive; beyond it, it doubles as they do.
constexpr size_t kFirstReservation = size_t{1} << 20;

__extension__ using Wide = unsigned __int128;

bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Error loose_error(std::string text) {
  return base::LooseObjectError{.kind = base::LooseObjectError::Kind::kOther,
                                .source = base::make_cause(std::move(text))};
}

}  // namespace

std::string loose_object_path(const std::string& objects_dir, const git::ObjectId& oid) {
  std::string hex = oid.hex();
  std::string path = objects_dir;
  path += '/';
  path.append(hex, 0, 2);
  path += '/';
  path.append(hex, 2);
  return path;
}

bool loose_object_exists(const std::string& objects_dir, const git::ObjectId& oid) {
  struct stat st;
  return ::stat(loose_object_path(objects_dir, oid).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// Calls `visit(fan_fd, entry, oid)` for every entry of `objects_dir`'s fan-out directories named
// like a loose object ("xx/" and 38 lower-case hex digits); the caller judges its file type.
template <typename Visit>
void for_each_loose_name(const std::string& objects_dir, const Visit& visit) {
  DIR* top = ::opendir(objects_dir.c_str());
  if (top == nullptr) return;
  char hex[git::ObjectId::kHexSize];
  while (const dirent* fan = ::readdir(top)) {
    std::string_view fan_name = fan->d_name;
    if (fan_name.size() != 2 || !is_lower_hex(fan_name)) continue;
    const int fan_fd = ::openat(::dirfd(top), fan->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fan_fd < 0) continue;
    DIR* sub = ::fdopendir(fan_fd);
    if (sub == nullptr) {
      ::close(fan_fd);
      continue;
    }
    std::memcpy(hex, fan_name.data(), 2);
    while (const dirent* ent = ::readdir(sub)) {
      std::string_view name = ent->d_name;
      if (name.size() != 38 || !is_lower_hex(name)) continue;
      std::memcpy(hex + 2, name.data(), 38);
      if (auto oid = git::ObjectId::from_hex(std::string_view(hex, sizeof hex))) {
        visit(fan_fd, *ent, *oid);
      }
    }
    ::closedir(sub);
  }
  ::closedir(top);
}

}  // namespace

std::vector<LooseObject> enumerate_loose_objects(const std::string& objects_dir) {
  std::vector<LooseObject> found;
  for_each_loose_name(objects_dir, [&](int fan_fd, const dirent& ent, const git::ObjectId& oid) {
    if (ent.d_type != DT_UNKNOWN && ent.d_type != DT_REG) return;
    struct stat st;
    if (::fstatat(fan_fd, ent.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISREG(st.st_mode)) return;
    found.push_back(LooseObject{.path = loose_object_path(objects_dir, oid),
                                .size = static_cast<uint64_t>(st.st_size),
                                .oid = oid});
  });
  return found;
}

std::unordered_set<git::ObjectId> loose_object_ids(const std::string& objects_dir) {
  std::unordered_set<git::ObjectId> ids;
  for_each_loose_name(objects_dir, [&](int fan_fd, const dirent& ent, const git::ObjectId& oid) {
    if (ent.d_type != DT_REG) {
      // A link counts when it leads to a regular file, as for loose_object_exists.
      if (ent.d_type != DT_LNK && ent.d_type != DT_UNKNOWN) return;
      struct stat st;
      if (::fstatat(fan_fd, ent.d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return;
    }
    ids.insert(oid);
  });
  return ids;
}

namespace {

template <typename Buffer>
uint8_t* bytes_of(Buffer& b) {
  return reinterpret_cast<uint8_t*>(b.data());
}

// The compressed bytes of one open file, read in bounded steps: memory follows what the stream
// produces, never the size the file claims.
class StepReader {
 public:
  explicit StepReader(base::RegularFile& file)
      : file_(file), chunk_(static_cast<size_t>(std::clamp<uint64_t>(file.size(), 1, kReadStep))) {}

  // The bytes read and not yet consumed.
  std::span<const uint8_t> pending() const { return pending_; }
  void consume(size_t n) { pending_ = pending_.subspan(n); }
  bool at_end() const { return at_end_ && pending_.empty(); }
  uint64_t read_total() const { return read_total_; }

  // Reads the next step once the pending bytes are used up.
  Result<void, base::IoError> refill() {
    if (!pending_.empty() || at_end_) return {};
    const size_t n = VORLAN_TRY(file_.read(chunk_.data(), chunk_.size()));
    read_total_ += n;
    pending_ = std::span<const uint8_t>(chunk_.data(), n);
    at_end_ = n == 0;
    return {};
  }

 private:
  static constexpr uint64_t kReadStep = 64 * 1024;
  base::RegularFile& file_;
  std::vector<uint8_t> chunk_;
  std::span<const uint8_t> pending_;
  uint64_t read_total_ = 0;
  bool at_end_ = false;
};

template <typename Buffer>
Result<std::optional<git::ObjectKind>> read_loose_into(const std::string& objects_dir,
                                                       const git::ObjectId& oid, Buffer& out,
                                                       git::Inflater& inflater) {
  const std::string hex = oid.hex();
  // Without waiting on a named pipe, and never a device: only a regular file can be an object.
  auto file = base::RegularFile::open(loose_object_path(objects_dir, oid));
  if (!file) {
    if (file.error().kind() == base::IoErrorKind::kNotFound) return std::nullopt;
    return Err(std::move(file).error());
  }
  StepReader input(*file);
  auto refill = [&]() -> Result<void> {
    auto read = input.refill();
    if (!read) {
      return Err(loose_error(
          fmt::format("failed to read loose object {}: {}", hex, read.error().message())));
    }
    return {};
  };

  // The header first, into a small window.
  inflater.reset();
  out.clear();
  out.resize(kHeaderRoom);
  size_t produced = 0;
  size_t consumed = 0;
  bool ended = false;
  while (produced < kHeaderRoom) {
    VORLAN_TRY(refill());
    const std::span<const uint8_t> in = input.pending();
    auto step =
        inflater.inflate(in.data(), in.size(), bytes_of(out) + produced, kHeaderRoom - produced);
    if (!step) {
      return Err(loose_error(fmt::format("inflate header error for loose object {}: {}", hex,
                                         step.error().message())));
    }
    input.consume(step->consumed);
    consumed += step->consumed;
    produced += step->produced;
    if (step->stream_end) {
      ended = true;
      break;
    }
    if (step->consumed == 0 && step->produced == 0) break;
  }
  if (consumed == 0 && produced == 0 && !ended) {
    return Err(
        loose_error(fmt::format("loose object {}: header too large for inflate buffer", hex)));
  }
  auto header = git::decode_loose_header(
      std::string_view(reinterpret_cast<const char*>(bytes_of(out)), produced));
  if (!header) {
    return Err(loose_error(
        fmt::format("bad loose object header for {}: {}", hex, header.error().message())));
  }
  // What the header promises, counted in 128 bits: a declared size near 2^64 must not wrap round
  // to a small one.
  const Wide expected = static_cast<Wide>(header->length) + header->size;
  // A deflate stream is never much longer than what it holds (stored blocks add a few bytes per
  // block), so a file far larger than its header promises is refused before it is read: a valid
  // object followed by a hole of gigabytes must not be read to its end.
  if (static_cast<Wide>(file->size()) > expected + expected / 8 + kStreamSlack) {
    return Err(loose_error(
        fmt::format("loose object {}: {} bytes on disk are more than a stream of {} bytes takes",
                    hex, file->size(), static_cast<uint64_t>(expected))));
  }
  // Nor is a declared size believed beyond what the compressed bytes could expand to, so a
  // hostile header cannot make us allocate; the buffer grows as bytes arrive.
  const uint64_t bound = file->size() * kMaxInflateRatio + kHeaderRoom;

  // Inflates what input is pending into `room` bytes at `dst`; false when that made no progress.
  auto inflate_into = [&](uint8_t* dst, size_t room) -> Result<bool> {
    const std::span<const uint8_t> in = input.pending();
    auto step = inflater.inflate(in.data(), in.size(), dst, room);
    if (!step) {
      return Err(loose_error(
          fmt::format("inflate body error for loose object {}: {}", hex, step.error().message())));
    }
    input.consume(step->consumed);
    produced += step->produced;
    ended = step->stream_end;
    return step->consumed != 0 || step->produced != 0;
  };
  if (!ended) {
    // One byte beyond the expected end shows a stream that runs on.
    const size_t capacity =
        std::max(static_cast<size_t>(std::min(expected, static_cast<Wide>(bound))) + 1, produced);
    out.reserve(std::min(capacity, kFirstReservation));
    while (!ended && produced < capacity) {
      VORLAN_TRY(refill());
      if (input.at_end()) break;
      if (out.size() == produced) {
        out.resize(std::min(capacity, std::max(2 * produced, produced + kFirstReservation)));
      }
      if (!VORLAN_TRY(inflate_into(bytes_of(out) + produced, out.size() - produced))) break;
    }
    // A stream that runs on is counted to its end, through a scratch buffer, to report its length.
    uint8_t scratch[16384];
    while (!ended && produced == capacity) {
      VORLAN_TRY(refill());
      if (input.at_end()) break;
      if (!VORLAN_TRY(inflate_into(scratch, sizeof scratch))) break;
    }
  }
  if (produced != expected) {
    return Err(loose_error(fmt::format("loose object {}: decompressed {} bytes, expected {}", hex,
                                       produced, expected)));
  }
  // The object must end exactly here: the stream closes, and nothing follows it in the file. The
  // bytes after it are counted from the file's size, not read.
  if (!ended) {
    return Err(loose_error(fmt::format("loose object {}: deflate stream is truncated", hex)));
  }
  VORLAN_TRY(refill());
  const uint64_t unread = file->size() > input.read_total() ? file->size() - input.read_total() : 0;
  if (const uint64_t trailing = input.pending().size() + unread; trailing > 0) {
    return Err(loose_error(fmt::format(
        "loose object {}: {} bytes of trailing data after the deflate stream", hex, trailing)));
  }
  std::memmove(bytes_of(out), bytes_of(out) + header->length, header->size);
  out.resize(header->size);
  return header->kind;
}

}  // namespace

Result<std::optional<git::ObjectKind>> read_loose_object(const std::string& objects_dir,
                                                         const git::ObjectId& oid,
                                                         std::vector<uint8_t>& out,
                                                         git::Inflater& inflater) {
  return read_loose_into(objects_dir, oid, out, inflater);
}

Result<std::optional<git::ObjectKind>> read_loose_object(const std::string& objects_dir,
                                                         const git::ObjectId& oid, std::string& out,
                                                         git::Inflater& inflater) {
  return read_loose_into(objects_dir, oid, out, inflater);
}

}  // namespace vorlan::storage
