// Helpers that make Git objects and packs with real `git` for the tests of pack readers, writers
// and mergers: real git is the oracle of the format.
//
// Thread-safety: as for testing.h; each call runs its own git processes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorlan::testing {

// Writes each of `contents` as a blob into the (existing) repository `repo`; returns their ids.
std::vector<std::string> git_write_blobs(const std::string& repo,
                                         const std::vector<std::string>& contents);

// `git pack-objects` of `ids` (objects of `repo`) into `pack_dir`, with `extra_args` (for example
// "--window=0" for a pack without deltas); returns the path of the ".pack" written.
std::string git_pack_objects(const std::string& repo, const std::string& pack_dir,
                             const std::vector<std::string>& ids,
                             const std::vector<std::string>& extra_args = {});

// The ids a pack's index lists, sorted (`git show-index`).
std::vector<std::string> git_pack_ids(const std::string& pack_path);

}  // namespace vorlan::testing
