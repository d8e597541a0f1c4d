#include "src/scan/secondary_index.h"

#include <unistd.h>

#include "src/base/io.h"

namespace vorlan::scan {

Result<SecondaryIndex> SecondaryIndex::at_or_default(std::string path) {
  auto loaded = git::IndexFile::load(path);
  if (loaded) {
    const std::optional<uint32_t> mtime = base::io::mtime_secs(path);
    return SecondaryIndex(std::move(*loaded), mtime);
  }
  const git::IndexFileError& error = loaded.error();
  if (error.not_found())
    return SecondaryIndex(git::IndexFile::empty(std::move(path)), std::nullopt);
  if (error.kind() == git::IndexFileError::Kind::kIo) {
    return Err(base::IndexError{
        .kind = base::IndexError::Kind::kRead, .path = path, .source = base::share_cause(error)});
  }
  // Corrupt: start over. A failure to delete is of no consequence; the next write replaces it.
  (void)::unlink(path.c_str());
  return SecondaryIndex(git::IndexFile::empty(std::move(path)), std::nullopt);
}

ApplyPatchResult SecondaryIndex::apply_patch(const Patch& patch) {
  ApplyPatchResult result;
  std::vector<git::IndexEntry>& entries = index_.mutable_entries();
  for (const auto& [path, op] : patch) {
    if (op.kind != PatchOp::Kind::kRemove) continue;
    if (auto pos = index_.find(path.bytes())) {
      entries[*pos].flags |= git::IndexEntry::kRemove;
      result.paths.push_back(path);
      ++result.removed;
    } else {
      ++result.not_found;
    }
  }
  std::vector<const std::pair<const RelPathBuf, PatchOp>*> additions;
  for (const auto& item : patch) {
    const auto& [path, op] = item;
    if (op.kind != PatchOp::Kind::kUpsert) continue;
    if (auto pos = index_.find(path.bytes())) {
      git::IndexEntry& e = entries[*pos];
      e.stat = op.stat;
      e.id = op.id;
      e.mode = op.mode;
      e.flags &= ~git::IndexEntry::kRemove;
      result.paths.push_back(path);
      ++result.updated;
    } else {
      additions.push_back(&item);
    }
  }
  for (const auto* item : additions) {
    const auto& [path, op] = *item;
    index_.append(path.bytes(),
                  git::IndexEntry{.stat = op.stat, .id = op.id, .flags = 0, .mode = op.mode});
    result.paths.push_back(path);
    ++result.added;
  }
  if (!additions.empty()) index_.sort_entries();
  return result;
}

}  // namespace vorlan::scan
