// Removing the two files of a pack found damaged, once nothing is to be read from it any more.
// A damaged pack left where it lies would be found damaged again by every reader that lists the
// directory, each time a new loss to judge; and one damaged inside an entry passes the check made
// when a pack is loaded, so that a later reader would vouch for the objects its index lists. So
// the files go, as git's repack drops packs it no longer needs, but only the very files found
// damaged: packs are named by their contents, and another process may put a whole copy of the
// same pack at that name at any moment (a pack writer replaces a damaged copy so).
//
// A name can only be renamed, not the file found at it, so each file goes in three steps: the
// file at the name is opened and, when it is the one found damaged (same device, inode, size and
// modification time), locked under flock; whatever lies at the name is then renamed aside; and
// what was renamed is unlinked only when it is that locked file. Anything else (a whole copy put
// at the name between the open and the rename) is put back, never over a file that took the name
// since. The aside name carries the pack file's name and the stamp of the file found damaged:
// ".aside-<pack file name>.<inode>.<size>.<modification time in ns>.<random>". It has no ".idx"
// or ".pack" ending, so no reader takes it for a pack, and no ".tmp" beginning, so that no clean-up
// of temporary files ever removes it: an aside file that no process holds goes only through
// settle_pack_aside(), which removes it only when it is provably the file found damaged (its
// remover died before unlinking it), and otherwise puts it back. The index goes first: a data
// file without its index is no pack to any reader.
//
// A data file goes only when its own bytes are damaged too (no pack header, or a checksum other
// than the one it ends with). Its pack is found damaged whichever file the damage lies in, and a
// whole data file at the name may be the one another writer of the same pack is putting its index
// beside: that writer keeps a whole data file it finds there, and puts a whole copy there before
// its index. A whole data file whose index was damaged so stays at its name, no pack to a reader
// until an index is put beside it again.
//
// Free functions; any thread. Other processes may add, remove and set aside packs at any time.
#pragma once

#include <string>
#include <string_view>

#include "src/storage/pack_reader.h"

namespace vorlan::storage {

// Removes the pack `name` (without extension) of `pack_dir` when its index and data files are
// still those stamped `index` and `data`. True when neither file of those is left at its name
// (removed now, or gone before) but a whole data file, which stays; false when either could not be
// removed or read (a permission, say), or another file has taken its name: what lies there then
// is not the file found damaged.
bool remove_damaged_pack(const std::string& pack_dir, const std::string& name,
                         const PackReader::FileStamp& index, const PackReader::FileStamp& data);

// Whether `file_name` (a name in a pack directory) is that of a pack file set aside.
bool is_pack_aside(std::string_view file_name);

// Settles the pack file set aside under `file_name` in `pack_dir` when no process holds it (its
// remover died, or what it renamed was not its file): it is removed when it is the file found
// damaged; otherwise it goes back to its pack name unless a file took that name, and is removed
// then only when it has the very bytes of that file. In any doubt it stays where it lies, to be
// settled by a later call. Never waits; every failure leaves the file.
void settle_pack_aside(const std::string& pack_dir, std::string_view file_name);

// settle_pack_aside() for every pack file set aside in `pack_dir`, found in one listing; what a
// live remover holds stays. For a reader about to judge an object absent: a whole copy that a
// removal took aside lies there until it is put back, by its remover or by this. A directory
// that cannot be listed holds none to settle.
void settle_pack_asides(const std::string& pack_dir);

}  // namespace vorlan::storage
