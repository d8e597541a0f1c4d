// File ingest turns working-tree files and symbolic links into Git blobs written straight into a
// pack, reading each file once: its bytes are hashed and compressed while they are read, so memory
// does not grow with file size. Every path gets an outcome: the blob written (id, mode, stat), or
// the reason it was skipped.
//
// Files are opened beneath the tree's root without following a symbolic link in any component: a
// directory replaced by a link never pulls content from outside the tree. A link in the last
// component is ingested as a link (its target text is the blob).
//
// A file that changes size while it is read, or whose content the SHA-1 recognises as a collision
// attack, is rolled back out of the pack (which stays valid) and skipped; it does not fail the
// ingest, so one such file cannot block every snapshot of its tree. Any other failure after a
// blob's pack entry was started poisons the pack writer and is returned.
//
// Ownership: the functions run on the caller's thread with the caller's PackWriter (one per ingest
// worker; the writer keeps its compressor and hasher from file to file). IngestTree is immutable
// once open and may be shared by the workers of one ingest.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "src/base/result.h"
#include "src/base/stat_data.h"
#include "src/git/object_id.h"
#include "src/storage/pack_writer.h"

namespace vorlan::storage {

// One path to ingest; owned by the caller.
struct IngestEntry {
  // The status the scan observed without following links; absent when only the name is known.
  std::optional<struct stat> metadata;
  // The Git index stat data of that observation; recorded whenever `metadata` is present.
  StatData stat;
  // Absolute path of the file, beneath the tree's root.
  std::string path;
};

// Why no blob was written. Values 0 to 2 remove the path from a snapshot; 3 to 5 keep its
// previous state.
enum class SkipReason : uint8_t {
  kVanished = 0,           // it does not exist (or lies beyond a symbolic link)
  kIsDirectory = 1,        // it is a directory
  kTooLarge = 2,           // larger than the maximum file size
  kPermissionDenied = 3,   // opening it was refused
  kUnreadableSymlink = 4,  // a symbolic link whose target cannot be read
  kOtherIo = 5,            // any other failure to open or examine it, or a rolled-back entry
};

// Why an entry was rolled back out of the pack (a kOtherIo skip) after it was started.
enum class RollbackCause : uint8_t { kNone, kSizeChanged, kCollision };

struct IngestOutcome {
  std::optional<SkipReason> skipped;  // absent: the blob was written
  git::ObjectId oid;                  // written only
  uint32_t mode = 0;                  // written only: 0100644, 0100755 or 0120000
  StatData stat;                      // written only
  RollbackCause rollback = RollbackCause::kNone;

  static IngestOutcome written(git::ObjectId oid, uint32_t mode, StatData stat) {
    return {.oid = oid, .mode = mode, .stat = stat};
  }
  static IngestOutcome skip(SkipReason reason, RollbackCause rollback = RollbackCause::kNone) {
    return {.skipped = reason, .rollback = rollback};
  }
  bool is_written() const { return !skipped.has_value(); }
};

// The working tree that entries are read from: its root, held open.
class IngestTree {
 public:
  static Result<IngestTree> open(const std::string& root);
  IngestTree(IngestTree&&) noexcept;
  IngestTree& operator=(IngestTree&&) noexcept;
  ~IngestTree();

  const std::string& root() const { return root_; }
  int fd() const { return fd_; }

 private:
  IngestTree(std::string root, int fd) : root_(std::move(root)), fd_(fd) {}
  std::string root_;
  int fd_ = -1;
};

// Ingests one entry into `writer`. Skips are outcomes; an Error means the writer is poisoned or
// failed and the ingest must stop.
Result<IngestOutcome> ingest_single_file(PackWriter& writer, const IngestTree& tree,
                                         const IngestEntry& entry, uint64_t max_file_size);

// Writes the target text of the link at `path` (beneath the tree) as a blob with mode 0120000
// and `stat`.
Result<IngestOutcome> ingest_symlink(PackWriter& writer, const IngestTree& tree,
                                     const std::string& path, const StatData& stat);

}  // namespace vorlan::storage
