// Removal of the directory where earlier versions kept their snapshots: "snapshots" inside
// ".quokka" in the user's home directory. The manager removes it once at start; it holds nothing
// this version reads.
//
// Pure function over the file system; called once, on the thread that builds the manager.
#pragma once

#include <optional>
#include <string>

namespace vorlan::manager {

// Removes `home`/.quokka/snapshots when it is a directory (following links to decide): a link is
// removed as a link and its target left alone; a real directory is removed with everything in
// it, links inside removed as links. Nothing happens when `home` is absent or not an absolute
// path (an empty or relative HOME would aim the removal at whatever directory we were started
// in), when the path is missing or no directory, or when it is `storage_root` or contains it
// (compared after resolving links), since that would delete the live storage. Every failure is
// ignored.
void remove_legacy_snapshots_dir(const std::optional<std::string>& home,
                                 const std::string& storage_root);

// HOME as the process sees it; nothing when unset.
std::optional<std::string> home_from_environment();

}  // namespace vorlan::manager
