// Removing the two files of a pack found damaged, once nothing is to be read from it any more.
// A damaged pack left where it lies would be found damaged again by every reader that lists the
// directory, each time a new loss to judge; and one damaged inside an entry passes the check made
// when a pack is loaded, so that a later reader would vouch for the objects its index lists. So
// the files go, as git's repack drops packs it no longer needs, but only the very files found
// damaged: packs are named by their contents, and another process may be putting a whole copy
// of the same pack in place under that name meanwhile. Each file is first renamed aside to a
// ".tmp" name that no reader takes for a pack, held under flock meanwhile (the next open removes
// it should the process die holding it, never while it is held), and is unlinked only when it is
// the file found damaged (same device, inode, size and modification time); otherwise it is put
// back, without replacing a file that took the name meanwhile, which is then another copy of the
// same pack: the one taken aside is dropped. The index goes first: a data file without its index
// is no pack to any reader.
//
// Free function; any thread. Other processes may add and remove packs at any time.
#pragma once

#include <string>

#include "src/storage/pack_reader.h"

namespace vorlan::storage {

// Removes the pack `name` (without extension) of `pack_dir` when its index and data files are
// still those stamped `index` and `data`. True when neither file of those is left at its name
// (removed now, or gone before); false when either could not be removed (a permission, say), or
// another file has taken its name: what lies there then is not the file found damaged.
bool remove_damaged_pack(const std::string& pack_dir, const std::string& name,
                         const PackReader::FileStamp& index, const PackReader::FileStamp& data);

}  // namespace vorlan::storage
