// The known-packs record: a small file, "known-packs" in the shadow repository's directory, that
// names the packs of the repository's own pack directory and of its working tree's blob store
// as they were when the program last knew the history whole (at the end of the start-up pass and
// when the engine closes). A cleaner that deletes packs while the program is stopped leaves no
// trace in what is still there: at the next open, a pack the record names that is gone from its
// directory says that objects the history names may be gone with it, and the history is then
// judged whole before anything builds on it.
//
// The record is a hint, never a source of truth: a pack merged by a repack since it was written
// (by another program, or by this one before a kill) reads as gone too, which costs one whole
// check of the history and nothing else; a record that is missing, too large or not in its
// format tells nothing. It is written to a temporary file that is renamed over it, unsynced.
//
// Free functions; any thread may call them, other processes may write the record at any time.
#pragma once

#include <string>
#include <string_view>

namespace vorlan::storage {

inline constexpr std::string_view kKnownPacksFile = "known-packs";

// Writes the record of `shadow_dir` anew with the packs (those whose index is there) now listed
// in its "objects/pack" and in `blob_objects_dir`'s "pack". Best effort: a failure leaves the
// record as it was.
void write_known_packs(const std::string& shadow_dir, const std::string& blob_objects_dir);

// Whether a pack that the record of `shadow_dir` names is gone from its directory (a directory
// that is gone counts as empty). False without a record, for one that cannot be read, and when a
// directory cannot be listed.
bool known_packs_gone(const std::string& shadow_dir, const std::string& blob_objects_dir);

}  // namespace vorlan::storage
