#include "src/storage/file_ingest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "src/base/thread.h"
#include "src/base/unique_fd.h"
#include "src/storage/open_beneath.h"

namespace vorlan::storage {
namespace {

constexpr uint32_t kModeFile = 0100644;
constexpr uint32_t kModeExecutable = 0100755;
constexpr uint32_t kModeLink = 0120000;

// The directory holding `rel`, opened beneath the root, and the last component's name.
struct Parent {
  base::UniqueFd dir;
  std::string name;
};

std::optional<Parent> open_parent(int root, std::string_view rel) {
  size_t slash = rel.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? "." : rel.substr(0, slash);
  base::UniqueFd fd(open_beneath(root, dir, O_PATH | O_DIRECTORY));
  if (!fd.valid()) return std::nullopt;
  return Parent{.dir = std::move(fd), .name = std::string(rel.substr(slash + 1))};
}

uint32_t mode_of(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0 ? kModeExecutable : kModeFile;
}

SkipReason skip_for_open_error(int err) {
  switch (err) {
    case ENOENT:
      return SkipReason::kVanished;
    case EACCES:
    case EPERM:
      return SkipReason::kPermissionDenied;
    default:
      return SkipReason::kOtherIo;
  }
}

}  // namespace

Result<IngestTree> IngestTree::open(const std::string& root) {
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(base::IoError::last());
  std::string trimmed = root;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  return IngestTree(std::move(trimmed), fd);
}

IngestTree::IngestTree(IngestTree&& o) noexcept
    : root_(std::move(o.root_)), fd_(std::exchange(o.fd_, -1)) {}

IngestTree& IngestTree::operator=(IngestTree&& o) noexcept {
  std::swap(root_, o.root_);
  std::swap(fd_, o.fd_);
  return *this;
}

IngestTree::~IngestTree() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The path below the root; an entry outside the tree is an internal fault.
std::string_view relative(const IngestTree& tree, const std::string& path) {
  const std::string& root = tree.root();
  size_t skip = root == "/" ? 1 : root.size() + 1;
  if (path.size() <= skip || !path.starts_with(root) || (root != "/" && path[root.size()] != '/')) {
    base::internal_fault(fmt::format("ingest path {} is not beneath {}", path, root));
  }
  return std::string_view(path).substr(skip);
}

}  // namespace

Result<IngestOutcome> ingest_single_file(PackWriter& writer, const IngestTree& tree,
                                         const IngestEntry& entry, uint64_t max_file_size) {
  if (entry.metadata && S_ISLNK(entry.metadata->st_mode)) {
    return ingest_symlink(writer, tree, entry.path, entry.stat);
  }
  if (entry.metadata && static_cast<uint64_t>(entry.metadata->st_size) > max_file_size) {
    return IngestOutcome::skip(SkipReason::kTooLarge);
  }
  std::string_view rel = relative(tree, entry.path);
  // Non-blocking, so that a path that has become a named pipe cannot hang the open.
  base::UniqueFd file(open_beneath(tree.fd(), rel, O_RDONLY | O_NONBLOCK));
  if (!file.valid()) {
    int err = errno;
    if (err != ELOOP) return IngestOutcome::skip(skip_for_open_error(err));
    // A link somewhere on the way. Only one in the last component is ingested (as a link); one
    // in a parent directory means the path is no longer in the tree.
    auto parent = open_parent(tree.fd(), rel);
    if (!parent) {
      return IngestOutcome::skip(errno == ELOOP ? SkipReason::kVanished
                                                : skip_for_open_error(errno));
    }
    struct stat lst;
    if (::fstatat(parent->dir.get(), parent->name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(lst.st_mode)) {
      return IngestOutcome::skip(SkipReason::kUnreadableSymlink);
    }
    return ingest_symlink(writer, tree, entry.path, StatData::from_stat(lst));
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return IngestOutcome::skip(SkipReason::kOtherIo);
  if (S_ISDIR(st.st_mode)) return IngestOutcome::skip(SkipReason::kIsDirectory);
  // A pipe, socket or device is not file content (and may never end).
  if (!S_ISREG(st.st_mode)) return IngestOutcome::skip(SkipReason::kOtherIo);
  if (static_cast<uint64_t>(st.st_size) > max_file_size) {
    return IngestOutcome::skip(SkipReason::kTooLarge);
  }
  uint32_t mode = entry.metadata ? mode_of(*entry.metadata) : mode_of(st);
  StatData stat = entry.metadata ? entry.stat : StatData::from_stat(st);

  FdByteSource source(file.get(), /*regular_file=*/true);
  auto written = VORLAN_TRY(writer.write_object_or_reject(
      git::ObjectKind::kBlob, static_cast<uint64_t>(st.st_size), source));
  if (!written) {
    // The file changed size under us (the next pass reads it again), or it is content crafted
    // to collide (such files sit in real repositories as test data): never stored, and no reason
    // to fail every snapshot of the tree. The pack is as it was before the entry.
    return IngestOutcome::skip(SkipReason::kOtherIo,
                               written.error() == PackWriter::Rejection::kCollision
                                   ? RollbackCause::kCollision
                                   : RollbackCause::kSizeChanged);
  }
  return IngestOutcome::written(*written, mode, stat);
}

Result<IngestOutcome> ingest_symlink(PackWriter& writer, const IngestTree& tree,
                                     const std::string& path, const StatData& stat) {
  auto parent = open_parent(tree.fd(), relative(tree, path));
  if (!parent) return IngestOutcome::skip(SkipReason::kUnreadableSymlink);
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(parent->dir.get(), parent->name.c_str(), target.data(), target.size());
    if (n < 0) return IngestOutcome::skip(SkipReason::kUnreadableSymlink);
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    target.resize(target.size() * 4);
  }
  auto oid = VORLAN_TRY(writer.write_object_from_slice(git::ObjectKind::kBlob, target));
  return IngestOutcome::written(oid, kModeLink, stat);
}

}  // namespace vorlan::storage
