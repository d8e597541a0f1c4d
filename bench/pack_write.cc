// vorlan-bench pack-write DIR PACKDIR [--split BYTES]: writes every regular file under DIR (no
// ignore rules, symbolic links not followed) as a blob through one PackWriter on one thread,
// rolled over at BYTES when given. Prints one line: files, bytes, packs, seconds.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "src/storage/pack_writer.h"

namespace vorlan::bench {
namespace {

class FdSource final : public storage::ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<size_t, base::IoError> read(std::span<uint8_t> dst) override {
    for (;;) {
      ssize_t n = ::read(fd_, dst.data(), dst.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Err(base::IoError::last());
    }
  }

 private:
  int fd_;
};

struct Totals {
  uint64_t files = 0, bytes = 0;
};

bool write_tree(const std::string& dir, storage::PackWriter& writer, Totals& totals) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return true;
  bool ok = true;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + std::string(name);
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ok = write_tree(path, writer, totals);
    } else if (S_ISREG(st.st_mode)) {
      int fd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      FdSource source(fd);
      auto id = writer.write_object_from_reader(git::ObjectKind::kBlob,
                                                static_cast<uint64_t>(st.st_size), source);
      ::close(fd);
      if (!id) {
        std::fprintf(stderr, "pack-write: %s: %s\n", path.c_str(), id.error().message().c_str());
        ok = false;
      }
      ++totals.files;
      totals.bytes += static_cast<uint64_t>(st.st_size);
    }
    if (!ok) break;
  }
  ::closedir(d);
  return ok;
}

}  // namespace

int run_pack_write(int argc, char** argv) {
  std::optional<uint64_t> split;
  if (argc == 4 && std::string_view(argv[2]) == "--split") {
    split = std::strtoull(argv[3], nullptr, 10);
  } else if (argc != 2) {
    std::fputs("usage: vorlan-bench pack-write DIR PACKDIR [--split BYTES]\n", stderr);
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  storage::PackWriter writer(argv[1], split);
  Totals totals;
  if (!write_tree(argv[0], writer, totals)) return 1;
  auto packs = std::move(writer).finish();
  if (!packs) {
    std::fprintf(stderr, "pack-write: %s\n", packs.error().message().c_str());
    return 1;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("files=%llu bytes=%llu packs=%zu seconds=%.3f\n",
              static_cast<unsigned long long>(totals.files),
              static_cast<unsigned long long>(totals.bytes), packs->size(), secs);
  return 0;
}

}  // namespace vorlan::bench
