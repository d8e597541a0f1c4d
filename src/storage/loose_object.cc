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

#include "src/git/loose_header.h"

namespace vorlan::storage {
namespace {

// No deflate stream expands by more than this factor (plus a few bytes of stream overhead).
constexpr uint64_t kMaxInflateRatio = 1032;
constexpr size_t kHeaderRoom = 64;

__extension__ using Wide = unsigned __int128;

bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Closes a descriptor on every path out of a scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads the whole of `fd` into `out`; errno is kept on failure.
template <typename Buffer>
bool read_all(int fd, Buffer& out) {
  out.clear();
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  out.resize(static_cast<size_t>(st.st_size) + 1);
  size_t len = 0;
  for (;;) {
    if (len == out.size()) out.resize(out.size() * 2 + 4096);
    ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  out.resize(len);
  return true;
}

struct InflateRun {
  size_t produced = 0;
  bool ended = false;
};

// Inflates from `in` into `out` until the stream ends, `out` is full or nothing more can happen.
Result<InflateRun, git::CodecError> inflate_into(git::Inflater& inflater,
                                                 std::span<const uint8_t>& in,
                                                 std::span<uint8_t> out) {
  InflateRun run;
  for (;;) {
    auto step = VORLAN_TRY(inflater.inflate(in.data(), in.size(), out.data() + run.produced,
                                            out.size() - run.produced));
    in = in.subspan(step.consumed);
    run.produced += step.produced;
    if (step.stream_end) {
      run.ended = true;
      return run;
    }
    if ((step.consumed == 0 && step.produced == 0) || run.produced == out.size()) return run;
  }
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

std::vector<LooseObject> enumerate_loose_objects(const std::string& objects_dir) {
  std::vector<LooseObject> found;
  DIR* top = ::opendir(objects_dir.c_str());
  if (top == nullptr) return found;
  while (const dirent* fan = ::readdir(top)) {
    std::string_view fan_name = fan->d_name;
    if (fan_name.size() != 2 || !is_lower_hex(fan_name)) continue;
    std::string fan_dir = objects_dir + "/" + std::string(fan_name);
    DIR* sub = ::opendir(fan_dir.c_str());
    if (sub == nullptr) continue;
    while (const dirent* ent = ::readdir(sub)) {
      std::string_view name = ent->d_name;
      if (name.size() != 38 || !is_lower_hex(name)) continue;
      if (ent->d_type != DT_UNKNOWN && ent->d_type != DT_REG) continue;
      struct stat st;
      if (::fstatat(::dirfd(sub), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(st.st_mode)) continue;
      auto oid = git::ObjectId::from_hex(std::string(fan_name) + std::string(name));
      if (!oid) continue;
      found.push_back(LooseObject{.path = fan_dir + "/" + std::string(name),
                                  .size = static_cast<uint64_t>(st.st_size),
                                  .oid = *oid});
    }
    ::closedir(sub);
  }
  ::closedir(top);
  return found;
}

namespace {

template <typename Buffer>
uint8_t* bytes_of(Buffer& b) {
  return reinterpret_cast<uint8_t*>(b.data());
}

template <typename Buffer>
Result<std::optional<git::ObjectKind>> read_loose_into(const std::string& objects_dir,
                                                       const git::ObjectId& oid, Buffer& out,
                                                       git::Inflater& inflater) {
  const std::string hex = oid.hex();
  Fd file{::open(loose_object_path(objects_dir, oid).c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return Err(base::IoError::last());
  }
  if (!read_all(file.fd, out)) {
    return Err(loose_error(
        fmt::format("failed to read loose object {}: {}", hex, base::IoError::last().message())));
  }
  const size_t compressed = out.size();

  // The header first, into a small window after the compressed bytes.
  inflater.reset();
  out.resize(compressed + kHeaderRoom);
  std::span<const uint8_t> in(bytes_of(out), compressed);
  auto step = inflater.inflate(in.data(), in.size(), bytes_of(out) + compressed, kHeaderRoom);
  if (!step) {
    return Err(loose_error(
        fmt::format("inflate header error for loose object {}: {}", hex, step.error().message())));
  }
  in = in.subspan(step->consumed);
  if (step->consumed == 0 && step->produced == 0 && !step->stream_end) {
    return Err(
        loose_error(fmt::format("loose object {}: header too large for inflate buffer", hex)));
  }
  bool ended = step->stream_end;
  size_t produced = step->produced;
  auto header = git::decode_loose_header(
      std::string_view(reinterpret_cast<const char*>(bytes_of(out) + compressed), produced));
  if (!header) {
    return Err(loose_error(
        fmt::format("bad loose object header for {}: {}", hex, header.error().message())));
  }
  // What the header promises, and what the compressed bytes could at most expand to: a declared
  // size is never believed beyond that, so a hostile header cannot make us allocate. The promise
  // is counted in 128 bits: a declared size near 2^64 must not wrap round to a small one.
  const Wide expected = static_cast<Wide>(header->length) + header->size;
  const uint64_t bound = static_cast<uint64_t>(compressed) * kMaxInflateRatio + kHeaderRoom;

  if (!ended) {
    // One byte beyond the expected end shows a stream that runs on.
    size_t capacity =
        std::max(static_cast<size_t>(std::min(expected, static_cast<Wide>(bound))) + 1, produced);
    size_t consumed = compressed - in.size();
    out.resize(compressed + std::max(capacity, kHeaderRoom));
    in = std::span<const uint8_t>(bytes_of(out) + consumed, compressed - consumed);
    std::span<uint8_t> rest(bytes_of(out) + compressed + produced, capacity - produced);
    auto run = inflate_into(inflater, in, rest);
    if (!run) {
      return Err(loose_error(
          fmt::format("inflate body error for loose object {}: {}", hex, run.error().message())));
    }
    produced += run->produced;
    ended = run->ended;
    // A stream that runs on is counted to its end, through a scratch buffer, to report its length.
    uint8_t scratch[16384];
    while (!ended && produced == capacity) {
      auto more = inflate_into(inflater, in, std::span<uint8_t>(scratch));
      if (!more) {
        return Err(loose_error(fmt::format("inflate body error for loose object {}: {}", hex,
                                           more.error().message())));
      }
      produced += more->produced;
      ended = more->ended;
      if (more->produced == 0) break;
    }
  }
  if (produced != expected) {
    return Err(loose_error(fmt::format("loose object {}: decompressed {} bytes, expected {}", hex,
                                       produced, expected)));
  }
  // The object must end exactly here: the stream closes, and nothing follows it in the file.
  if (!ended) {
    return Err(loose_error(fmt::format("loose object {}: deflate stream is truncated", hex)));
  }
  if (!in.empty()) {
    return Err(loose_error(fmt::format(
        "loose object {}: {} bytes of trailing data after the deflate stream", hex, in.size())));
  }
  const size_t body_at = compressed + header->length;
  std::memmove(bytes_of(out), bytes_of(out) + body_at, header->size);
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
