// Loose objects: Git object files at <objects dir>/<2 hex digits>/<38 hex digits>, each one zlib
// stream (with zlib header) of the loose-object header followed by the object's bytes. This file
// names, finds, lists and reads them whole; LooseReader (loose_reader.h) streams one.
//
// The files are written by other programs and are untrusted: only a regular file is read (a named
// pipe is refused without waiting for a writer), its bytes are read in bounded steps, a file much
// larger than the stream its header promises is refused before it is read, a declared size is
// believed only as far as the compressed bytes can expand, and an object must end exactly where
// its header says: a stream that ends early, runs on, or is followed by more bytes is corrupt.
//
// Free functions are safe to call from any thread; the inflater passed in is the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "src/base/result.h"
#include "src/git/object_id.h"
#include "src/git/zlib_codec.h"

namespace vorlan::storage {

// One loose object file found by enumerate_loose_objects.
struct LooseObject {
  std::string path;
  uint64_t size = 0;  // compressed bytes on disk, from the file's own status (links not followed)
  git::ObjectId oid;  // spelled by the directory and file names
};

// `objects_dir`/<2 lower-case hex digits>/<38 lower-case hex digits>.
std::string loose_object_path(const std::string& objects_dir, const git::ObjectId& oid);

// True when the path of `oid` names a regular file (following links); any failure is false.
bool loose_object_exists(const std::string& objects_dir, const git::ObjectId& oid);

// The loose object files of `objects_dir`, in directory listing order. Fan-out directories must be
// two lower-case hex digits and files 38; anything else (links included) is passed over. A
// directory that cannot be listed contributes nothing; never fails.
std::vector<LooseObject> enumerate_loose_objects(const std::string& objects_dir);

// The ids of the loose objects of `objects_dir` that loose_object_exists would find (regular
// files, links followed), from one listing of each fan-out directory: for many ids at once, far
// fewer system calls than one status call each. Never fails; what cannot be listed is left out.
std::unordered_set<git::ObjectId> loose_object_ids(const std::string& objects_dir);

// Reads the loose object `oid` of `objects_dir` whole into `out` (reused: its old contents are
// dropped) and returns its kind; nothing when the file does not exist. Other failures are an
// Error: the I/O error of the open, or a LooseObject error whose text names the object.
Result<std::optional<git::ObjectKind>> read_loose_object(const std::string& objects_dir,
                                                         const git::ObjectId& oid,
                                                         std::vector<uint8_t>& out,
                                                         git::Inflater& inflater);
Result<std::optional<git::ObjectKind>> read_loose_object(const std::string& objects_dir,
                                                         const git::ObjectId& oid, std::string& out,
                                                         git::Inflater& inflater);

}  // namespace vorlan::storage
