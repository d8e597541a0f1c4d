// Test helpers of the engine's pass tests: index files made to measure, and a stand-in for the
// snapshot writer that fails on demand.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/error.h"
#include "src/base/io.h"
#include "src/engine/snapshotter.h"
#include "src/git/index_file.h"

namespace vorlan::engine::testing_support {

// Writes a valid Git index at `path` holding `names` (empty blobs, dated in the past).
inline void write_index(const std::string& path, const std::vector<std::string>& names) {
  git::IndexFile index = git::IndexFile::empty(path);
  for (const std::string& name : names) {
    index.append(name, git::IndexEntry{.stat = StatData{.mtime_secs = 1700000000, .size = 0},
                                       .id = git::ObjectId::empty_blob(),
                                       .mode = git::IndexEntry::kModeFile});
  }
  index.sort_entries();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(index.write(fd).has_value());
  ::close(fd);
}

inline std::vector<std::string> numbered_names(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("f" + std::to_string(i));
  return out;
}

// Stands in for the snapshot writer. A codebase whose index is empty "reads its tree": its index
// becomes `tree_index` (copied over the index file and loaded, as a writer's index write leaves
// it) and every entry counts as a blob written. Every call stages one object in the shadow
// repository, then fails when told to, by an error or by a fault.
struct FakeWriter {
  struct Call {
    SnapshotMode::Kind mode;
    std::vector<std::string> paths;
    bool full_rebuild;
    size_t entries_before;  // the codebase's index entries when the writer was called
  };

  std::string tree_index;
  std::optional<base::Error> fail_with;
  bool throw_fault = false;
  std::optional<SnapshotResult> result;  // replaces the computed counts when set
  std::vector<Call> calls;

  SnapshotWriteFn fn() {
    return [this](Snapshotter& s, const SnapshotMode& mode, bool full_rebuild,
                  const SnapshotOptions&) -> Result<SnapshotResult> {
      Call seen{.mode = mode.kind(),
                .full_rebuild = full_rebuild,
                .entries_before = s.secondary_index.index().entries().size()};
      for (const RelPathBuf& p : mode.changes()) seen.paths.push_back(p.str());
      std::sort(seen.paths.begin(), seen.paths.end());
      calls.push_back(seen);
      EXPECT_TRUE(s.shadow
                      .write_deduped(git::ObjectKind::kBlob,
                                     "staged by call " + std::to_string(calls.size()))
                      .has_value());
      if (throw_fault) throw std::runtime_error("writer thread fault");
      if (fail_with) return std::unexpected(*fail_with);
      SnapshotResult r;
      if (seen.entries_before == 0 && !tree_index.empty()) {
        EXPECT_TRUE(io::atomic_copy(tree_index, s.index_path()).has_value());
        auto loaded = scan::SecondaryIndex::at_or_default(s.index_path());
        EXPECT_TRUE(loaded.has_value());
        s.secondary_index = std::move(*loaded);
        r.blobs_written = s.secondary_index.index().entries().size();
        r.index_written = true;
      }
      if (result) r = *result;
      EXPECT_TRUE(s.shadow.flush_to_pack().has_value());
      return r;
    };
  }
};

}  // namespace vorlan::engine::testing_support
