// UploadPack is the one pack of a set of objects that is staged for upload: its file, its pack
// id (the pack's trailing SHA-1, spelled by its file name) and the SHA-256 and size of the file
// that the upload announces. write_upload_pack builds it, the SHA-256 computed while the pack is
// written; sha256_and_size (for a pack whose entry count changed on the way, a commit left out)
// and extract_pack_id_from_path finish a build.
//
// Value types and free functions. write_upload_pack runs on the engine thread that owns the
// object stores it reads; the others are safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "src/base/result.h"
#include "src/git/object_id.h"
#include "src/git/sha256.h"
#include "src/storage/shadow_repo.h"

namespace vorlan::storage {

struct UploadPack {
  std::string path;  // the ".pack" file; its ".idx" lies beside it
  git::ObjectId pack_id;
  git::Sha256Digest sha256;
  uint64_t size = 0;
};

// Writes the objects `ids` into one new pack in `target_dir` (created with its parents when
// needed) and returns it; nothing, and no directory, for an empty set. Each object comes from
// `repo`'s own objects in memory or in its loaded packs when it is there; otherwise, with the
// repository's reader of the outside object directories borrowed for that object alone, a blob
// stored whole in one of their packs is copied as its compressed bytes, once its CRC-32 matches
// the one its index records (a damaged entry falls back to the next source); otherwise from
// `repo`'s full object access (loose objects, packs added since); otherwise it is read from
// outside and re-compressed. An
// object that is nowhere, cannot be read or reads back under another id fails the build with
// kObjectLookup: a pack that silently lacks an object would be accepted upstream as a complete
// snapshot; the other objects are then still read, so that every damaged pack among theirs is
// found and let go before the caller judges the history. An object found outside that is not a blob
// (a submodule's commit) is no object of ours and is left out; nothing, when no object was written.
// Writer failures are kWriter. Something other than a directory at `target_dir` (a file a person
// put there) is kIo with an InItsPlace cause, which names it; a `target_dir` this user may not
// make or write in is kIo naming it too. On failure nothing is left in
// `target_dir` by this build. Neither a reference nor the repository's objects change.
Result<std::optional<UploadPack>, base::PackBuildError> write_upload_pack(
    ShadowRepo& repo, const std::string& target_dir, std::unordered_set<git::ObjectId> ids);

// The SHA-256 of the file at `path` and its length, read in blocks of 64 KiB. Failures
// (an interrupted read included) are PackBuildError kIo.
Result<std::pair<git::Sha256Digest, uint64_t>, base::PackBuildError> sha256_and_size(
    const std::string& path);

// The id that a pack file name "pack-<40 hexadecimal digits>.pack" spells. A last component that
// is no name, or not UTF-8, is kIo "Invalid pack filename"; a stem without the prefix is kIo
// "Pack filename missing 'pack-' prefix"; digits that are no id are kInvalidPackId.
Result<git::ObjectId, base::PackBuildError> extract_pack_id_from_path(const std::string& path);

}  // namespace vorlan::storage
