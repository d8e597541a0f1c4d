// Packing of the loose objects left in a blob store: every loose object file that reads whole goes
// into one new pack of the store's "pack" directory, and once that pack is finished the files
// are removed (and a fan-out directory left empty with them). The start-up pass runs it, so that
// the blob store holds only packs before the first snapshot reads it.
//
// Nothing fails: a corrupt file (empty, not a zlib stream, no object header) stays where it is; a
// file whose content does not end where its header says makes the pack start over without the
// objects before it (they stay loose); an object whose content is not the id its file name
// spells is packed under its true id and its file kept; any other read failure, or a pack that
// cannot be finished, ends the packing with nothing removed.
//
// Free function; runs on the engine thread, takes no lock (other engines may pack the same store
// at once: packs of equal content get equal names, and a removed file was packed first).
#pragma once

#include <cstddef>
#include <string>

#include "src/storage/external_blob_reader.h"

namespace vorlan::engine {

struct LoosePackingResult {
  size_t packed = 0;   // loose files removed after their objects went into the pack
  size_t skipped = 0;  // files left in place: corrupt, misnamed, or taken back out of the pack
};

// Packs the loose objects of `objects_dir`; when any file was removed, `external` is told to
// look for the new pack at its next miss.
LoosePackingResult pack_loose_objects(const std::string& objects_dir,
                                      storage::ExternalBlobReader& external);

}  // namespace vorlan::engine
