// IndexFile is a Git index file ("DIRC") in memory: its entries in index order (path bytes, then
// stage), one byte buffer holding every entry's path, the format version, whether the index is
// sparse, and the path of the file it was loaded from and is written back to.
//
// Reading takes versions 2, 3 and 4, extended flags (intent-to-add, skip-worktree), conflict
// stages, names of any length, sparse directory entries ("dir/" with mode 040000; in an index
// without the sparse marker they are left out, as git leaves them out of its listing) and split
// indexes: a "link" extension names a shared index ("sharedindex.<id>" beside the file) whose
// entries are deleted or replaced as its two bitmaps say; the result is always one ordinary,
// unsplit index. The trailer is the SHA-1 of every byte before it; a trailer of twenty zero bytes
// is accepted unchecked, except in a shared index, whose trailer must be the id in its name. A
// loaded index is held to our own rules as well: every entry path must be a valid
// repository-relative path (for a sparse directory entry, without its final "/"), and the entries
// must be in strictly ascending order. A cached-tree ("TREE") extension is dropped at load, since
// in-memory changes would make it stale while git would still trust it; the other optional
// extensions are skipped, an unknown required one makes the file corrupt.
//
// Writing gives version 2, or the version asked for, raised to 3 when an entry carries extended
// flags; entries flagged kRemove are left out; a sparse index gets its "sdir" marker followed by
// an "EOIE" extension; the trailer is the SHA-1 of the bytes written.
//
// Ownership: one owner. Const members may be called from several threads at once; a mutating
// member needs exclusive access.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/cause.h"
#include "src/base/io_error.h"
#include "src/base/result.h"
#include "src/base/stat_data.h"
#include "src/git/object_id.h"

namespace vorlan::git {

// One index entry. The path lives in the owning IndexFile's path buffer, at
// [path_start, path_start + path_len).
struct IndexEntry {
  // Flags: the on-disk 16-bit flags without the name length, the on-disk extended flags shifted
  // left by 16, and bits that live only in memory.
  static constexpr uint32_t kAssumeValid = 0x8000;
  static constexpr uint32_t kExtended = 0x4000;  // as loaded; the writer decides by itself
  static constexpr uint32_t kStageMask = 0x3000;
  static constexpr uint32_t kStageShift = 12;
  static constexpr uint32_t kRemove = 1u << 17;  // in memory only: deleted, not yet written
  static constexpr uint32_t kIntentToAdd = 1u << 29;
  static constexpr uint32_t kSkipWorktree = 1u << 30;
  // The flags that the extended flag word carries.
  static constexpr uint32_t kExtendedFlags = kIntentToAdd | kSkipWorktree;

  // File modes as Git records them.
  static constexpr uint32_t kModeFile = 0100644;
  static constexpr uint32_t kModeExecutable = 0100755;
  static constexpr uint32_t kModeSymlink = 0120000;
  static constexpr uint32_t kModeGitlink = 0160000;
  static constexpr uint32_t kModeSparseDir = 040000;

  base::StatData stat;
  ObjectId id;
  uint32_t flags = 0;
  uint32_t mode = 0;
  uint32_t path_start = 0;
  uint32_t path_len = 0;

  unsigned stage() const { return (flags & kStageMask) >> kStageShift; }
  bool removed() const { return flags & kRemove; }
};

// Why an index file could not be loaded: the file could not be read (kIo, with the system's
// error as source), or its content is not a valid index (kCorrupt, with a detail text; also a
// split index whose shared index is missing or does not match).
class IndexFileError final : public base::Cause {
 public:
  enum class Kind : uint8_t { kIo, kCorrupt };

  static IndexFileError io(std::string path, base::IoError error);
  static IndexFileError corrupt(std::string path, std::string detail,
                                base::CausePtr source = nullptr);

  Kind kind() const { return kind_; }
  // An I/O failure because the file does not exist.
  bool not_found() const { return not_found_; }
  const std::string& path() const { return path_; }
  const std::string& detail() const { return detail_; }

  // kIo: "cannot read index file {path}"; kCorrupt: "corrupt index file {path}: {detail}".
  std::string message() const override;
  std::string debug() const override;
  base::CausePtr source() const override { return source_; }

 private:
  IndexFileError(Kind kind, std::string path, std::string detail, base::CausePtr source)
      : kind_(kind),
        path_(std::move(path)),
        detail_(std::move(detail)),
        source_(std::move(source)) {}
  Kind kind_;
  std::string path_;
  std::string detail_;
  base::CausePtr source_;
  bool not_found_ = false;
};

// What a write produced.
struct IndexWriteOutcome {
  uint32_t version = 0;  // the version written
  ObjectId checksum;     // the trailer
  uint64_t size = 0;     // the bytes before the trailer
  uint32_t entries = 0;  // the entries written
};

// Decides by an entry's path whether a filtered load keeps the entry.
using IndexPathFilter = std::function<bool(std::string_view path)>;

class IndexFile {
 public:
  static constexpr uint32_t kDefaultVersion = 2;

  // An empty version 2 index that will be written to `path`.
  static IndexFile empty(std::string path);

  // Loads the index file at `path` (and, for a split index, its shared index).
  static Result<IndexFile, IndexFileError> load(std::string path);
  // The same for the file open at `fd` (left open), which `path` names: the entries are those of
  // that very file even when `path` has been replaced since it was opened. A split index's shared
  // index is still looked for beside `path`.
  static Result<IndexFile, IndexFileError> load_from(int fd, std::string path);
  // The same, keeping only the entries whose path `keep` accepts: an index of a few entries
  // instead of a copy of a large one, for a caller that asks about a few paths. Entries left out
  // are still decoded (a malformed file fails this load too); the rules on paths and their order
  // are applied to the entries kept.
  static Result<IndexFile, IndexFileError> load_from(int fd, std::string path,
                                                     const IndexPathFilter& keep);

  IndexFile(IndexFile&&) noexcept = default;
  IndexFile& operator=(IndexFile&&) noexcept = default;
  IndexFile(const IndexFile&) = default;
  IndexFile& operator=(const IndexFile&) = default;

  const std::string& file_path() const { return file_path_; }
  uint32_t version() const { return version_; }
  bool is_sparse() const { return sparse_; }
  // The trailer of the file as loaded or last written; null for a new empty index.
  const ObjectId& checksum() const { return checksum_; }

  const std::vector<IndexEntry>& entries() const { return entries_; }
  std::vector<IndexEntry>& mutable_entries() { return entries_; }
  const std::string& path_bytes() const { return paths_; }
  std::string_view path(const IndexEntry& e) const {
    return std::string_view(paths_).substr(e.path_start, e.path_len);
  }

  // The position of the entry with exactly this path and stage, whatever its kRemove flag; the
  // entries must be in index order.
  std::optional<size_t> find(std::string_view path, unsigned stage = 0) const;

  // Makes room for `entries` entries and `path_bytes` bytes of paths in all, so that appends up
  // to those sizes do not reallocate; room that has to grow at least doubles.
  void reserve(size_t entries, size_t path_bytes);
  // Appends an entry for `path`; `entry`'s path range is set here. The entries are out of order
  // until sort_entries() is called.
  void append(std::string_view path, IndexEntry entry);
  // Puts the entries in index order: path bytes, then stage. When that takes a sort of the whole
  // array (not a merge of a few sorted runs), the path buffer is rebuilt in the new order (path
  // ranges change, paths do not), so that going through the entries reads their paths in order.
  void sort_entries();
  // Drops every entry flagged kRemove, keeping the order of the others; returns how many went.
  // When the path bytes of dropped entries outweigh the live ones, the path buffer is rebuilt
  // from the live entries (their path ranges change, their paths do not).
  size_t remove_flagged();

  // Writes the whole file to `fd` in `preferred_version` (2, 3 or 4), raised to 3 when an entry
  // has extended flags; the bytes are encoded into a buffer of 128 KiB and hashed as each buffer
  // leaves. The index itself is not changed: a caller that commits the file calls note_written()
  // with the outcome.
  Result<IndexWriteOutcome, base::IoError> write(
      int fd, uint32_t preferred_version = kDefaultVersion) const;
  // What write() would produce (version, trailer, size), computed without writing anything: the
  // trailer of a large index can be hashed on another thread while its owner does other work.
  IndexWriteOutcome digest(uint32_t preferred_version = kDefaultVersion) const;
  // Writes the file whose outcome `digest` is, as digest() gave it for this index unchanged since
  // (entries flagged kRemove may have been dropped meanwhile: they are never written), without
  // hashing the bytes again or counting the entries. An index that changed otherwise is an
  // internal fault when its size tells.
  Result<IndexWriteOutcome, base::IoError> write(int fd, const IndexWriteOutcome& digest) const;
  void note_written(const IndexWriteOutcome& outcome);

 private:
  // The version and entry count a write in `preferred_version` gives.
  struct Layout {
    uint32_t version = 0;
    uint32_t count = 0;
  };

  IndexFile() = default;
  Layout layout(uint32_t preferred_version) const;
  // Copies the paths of all entries, in entry order, into a new path buffer of `size` bytes.
  void pack_paths(size_t size);

  std::string file_path_;
  uint32_t version_ = kDefaultVersion;
  bool sparse_ = false;
  ObjectId checksum_;
  std::vector<IndexEntry> entries_;
  std::string paths_;
};

}  // namespace vorlan::git
