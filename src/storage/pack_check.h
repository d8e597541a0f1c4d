// The check that the two files of one pack agree, as git makes when it opens a pack: the data
// file is at least a pack header and a trailer long, its header is a pack header whose object
// count is the index's, it ends with the checksum the index records, and the index ends with the
// checksum of its own contents. Nothing the program writes is synced, so a power loss can leave
// the files of a pack renamed in its last seconds empty or cut short while their names are there;
// a pack that fails this check is damaged and holds nothing its index lists.
//
// Free functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "src/base/result.h"
#include "src/git/pack_index.h"
#include "src/storage/raw_entry_reader.h"

namespace vorlan::storage {

// The check of `file`, the data file at `pack_path`, against its mapped `index`. A pack whose
// files disagree is PackReadError kIntegrity, naming the pack and what is wrong; a read that
// fails is kIo.
Result<void> check_pack_pair(const git::PackIndex& index, const PackFile& file,
                             const std::string& pack_path);

// The same from the two paths. A file that cannot be opened or mapped (absent, permission
// denied, too many open files) is kIndexOpen or kPackOpen with the system's error; an index that
// is not one (too small, a wrong structure) is kIntegrity like a disagreement.
Result<void> check_pack_files(const std::string& index_path, const std::string& pack_path);

// Whether the first 8 bytes of a data file at `header` are a pack header: "PACK", then version 2
// or 3, as git writes and reads.
bool is_pack_header(const uint8_t* header);

// Whether `error`, from one of the two checks above, says the pack is damaged, as against
// unreadable for now.
bool pack_is_damaged(const Error& error);

}  // namespace vorlan::storage
