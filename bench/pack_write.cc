// vorlan-bench pack-write DIR PACKDIR [--split BYTES]: writes every regular file under DIR (no
// ignore rules, symbolic links not followed) as a blob through one PackWriter on one thread,
// rolled over at BYTES when given. The files are listed first; without BYTES their count is
// announced to the writer. Prints one line: files, bytes, packs, seconds.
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
#include <vector>

#include "src/storage/pack_writer.h"

namespace vorlan::bench {
namespace {

struct Totals {
  uint64_t files = 0, bytes = 0;
};

// The regular files of a tree: the directories' paths, and every file's name with its
// directory, the files of each directory together.
struct FileList {
  struct File {
    size_t dir;
    std::string name;
  };
  std::vector<std::string> dirs;
  std::vector<File> files;
};

// Every regular file under `dir`, a directory's own files before those of its subdirectories,
// with the listing's entry types (a status call only where the file system gives none).
void list_files(const std::string& dir, FileList& list) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const size_t index = list.dirs.size();
  list.dirs.push_back(dir);
  std::vector<std::string> subdirs;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      subdirs.push_back(dir + "/" + std::string(name));
    } else if (type == DT_REG) {
      list.files.push_back({index, std::string(name)});
    }
  }
  ::closedir(d);
  for (const std::string& sub : subdirs) list_files(sub, list);
}

// Opens each file by its name within its directory, opened once for all its files, so that
// the system does not walk the whole path again for every file.
bool write_files(const FileList& list, storage::PackWriter& writer, Totals& totals) {
  int dir_fd = -1;
  size_t open_dir = 0;
  for (const FileList::File& file : list.files) {
    if (dir_fd < 0 || file.dir != open_dir) {
      if (dir_fd >= 0) ::close(dir_fd);
      open_dir = file.dir;
      dir_fd = ::open(list.dirs[open_dir].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dir_fd < 0) continue;
    }
    const int fd =
        ::openat(dir_fd, file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      continue;
    }
    storage::FdByteSource source(fd, /*regular_file=*/true);
    auto id = writer.write_object_from_reader(git::ObjectKind::kBlob,
                                              static_cast<uint64_t>(st.st_size), source);
    ::close(fd);
    if (!id) {
      std::fprintf(stderr, "pack-write: %s/%s: %s\n", list.dirs[file.dir].c_str(),
                   file.name.c_str(), id.error().message().c_str());
      if (dir_fd >= 0) ::close(dir_fd);
      return false;
    }
    ++totals.files;
    totals.bytes += static_cast<uint64_t>(st.st_size);
  }
  if (dir_fd >= 0) ::close(dir_fd);
  return true;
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
  FileList files;
  list_files(argv[0], files);
  // Knowing the count up front, the writer checksums the pack as it writes it.
  if (!split) writer.announce_entry_count(files.files.size());
  Totals totals;
  if (!write_files(files, writer, totals)) return 1;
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
