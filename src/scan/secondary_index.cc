#include "src/scan/secondary_index.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <functional>

#include "src/base/io.h"
#include "src/base/thread.h"
#include "src/scan/change_detection.h"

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

namespace {

// Runs `body` on a thread named `name`, or on this thread when no thread can be started; returns
// the fault that ended it, or null.
base::NamedThread start(std::string name, const std::function<void()>& body,
                        std::exception_ptr& inline_fault) {
  auto started = base::try_start_thread(std::move(name), body);
  if (started) return std::move(*started);
  try {
    body();
  } catch (...) {
    inline_fault = std::current_exception();
  }
  return {};
}

}  // namespace

IndexSlice SecondaryIndex::slice() const { return IndexSlice(index_, index_mtime_secs_); }

std::vector<DiffEntry> SecondaryIndex::discover(const ScanContext& context) const {
  return slice().discover(context);
}

std::vector<DiffEntry> SecondaryIndex::full_scan(const ScanContext& context) const {
  const IndexSlice view = slice();
  std::vector<DiffEntry> changed, added;
  std::exception_ptr diff_fault, discover_fault;
  base::NamedThread diff_thread = start(
      "full-scan-diff", [&] { changed = view.diff(context); }, diff_fault);
  base::NamedThread discover_thread = start(
      "full-scan-discover", [&] { added = view.discover(context); }, discover_fault);
  if (diff_thread.joinable()) diff_fault = diff_thread.join();
  if (discover_thread.joinable()) discover_fault = discover_thread.join();
  if (diff_fault) base::internal_fault("full_scan diff worker should not panic");
  if (discover_fault) base::internal_fault("full_scan discover worker should not panic");
  changed.reserve(changed.size() + added.size());
  std::move(added.begin(), added.end(), std::back_inserter(changed));
  return changed;
}

void SecondaryIndex::displace(std::span<const std::pair<RelPathBuf, PatchOp>* const> additions,
                              ApplyPatchResult& result) {
  std::vector<git::IndexEntry>& entries = index_.mutable_entries();
  auto mark = [&](size_t pos) {
    git::IndexEntry& e = entries[pos];
    if (e.removed()) return;
    auto path = RelPathBuf::try_from_bstr(index_.path(e));
    if (!path) return;
    e.flags |= git::IndexEntry::kRemove;
    result.paths.push_back(*std::move(path));
    ++result.removed;
  };
  // A directory of the last addition: it and the directories above it were looked up. Additions
  // come mostly in path order, so a directory is looked up about once, not once per file in it.
  std::string_view looked_up;
  std::string below;
  for (const auto* item : additions) {
    const std::string_view path = item->first.bytes();
    // An entry that names one of the path's directories as a file.
    for (size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      const std::string_view dir = path.substr(0, slash);
      if (looked_up.starts_with(dir) &&
          (looked_up.size() == dir.size() || looked_up[dir.size()] == '/')) {
        continue;
      }
      if (auto pos = index_.find(dir)) mark(*pos);
    }
    if (const size_t last = path.rfind('/'); last != std::string_view::npos) {
      looked_up = path.substr(0, last);
    }
    // The entries below the path, one run in index order from the first path after "path/".
    below.assign(path);
    below += '/';
    const std::string_view paths = index_.path_bytes();
    auto first = std::lower_bound(entries.begin(), entries.end(), std::string_view(below),
                                  [&](const git::IndexEntry& e, std::string_view key) {
                                    return paths.substr(e.path_start, e.path_len) < key;
                                  });
    for (size_t i = static_cast<size_t>(first - entries.begin());
         i < entries.size() && index_.path(entries[i]).starts_with(below); ++i) {
      mark(i);
    }
  }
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
  std::vector<const std::pair<RelPathBuf, PatchOp>*> additions;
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
  if (!additions.empty() && !entries.empty()) displace(additions, result);
  // Room for every addition at once: a first snapshot adds the whole tree, and arrays grown by
  // doubling would hold the old and the new copy together.
  size_t added_path_bytes = 0;
  for (const auto* item : additions) added_path_bytes += item->first.bytes().size();
  index_.reserve(index_.entries().size() + additions.size(),
                 index_.path_bytes().size() + added_path_bytes);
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
