// UploadPack is the one pack of a set of objects that is staged for upload: its file, its pack
// id (the pack's trailing SHA-1, spelled by its file name) and the SHA-256 and size of the file
// that the upload announces. sha256_and_size and extract_pack_id_from_path finish a build.
//
// Value types and free functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "src/base/result.h"
#include "src/git/object_id.h"
#include "src/git/sha256.h"

namespace vorlan::storage {

struct UploadPack {
  std::string path;  // the ".pack" file; its ".idx" lies beside it
  git::ObjectId pack_id;
  git::Sha256Digest sha256;
  uint64_t size = 0;
};

// The SHA-256 of the file at `path` and its length, read in blocks of 64 KiB. Failures
// (an interrupted read included) are PackBuildError kIo.
Result<std::pair<git::Sha256Digest, uint64_t>, base::PackBuildError> sha256_and_size(
    const std::string& path);

// The id that a pack file name "pack-<40 hexadecimal digits>.pack" spells. A last component that
// is no name, or not UTF-8, is kIo "Invalid pack filename"; a stem without the prefix is kIo
// "Pack filename missing 'pack-' prefix"; digits that are no id are kInvalidPackId.
Result<git::ObjectId, base::PackBuildError> extract_pack_id_from_path(const std::string& path);

}  // namespace vorlan::storage
