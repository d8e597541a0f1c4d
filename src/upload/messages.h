// The backend service's procedures and the requests and answers vorlan exchanges with them:
// building the four requests as bytes, and reading a CreatePackfileUpload answer into what the
// uploader acts on.
//
// Free functions over value types; safe from any thread. Decoding never writes to standard error:
// the protobuf library's own logging is silenced the first time any function here runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "src/base/result.h"
#include "src/upload/rpc_error.h"

namespace vorlan::upload {

// The four procedure paths.
inline constexpr std::string_view kRegisterCodebasePath =
    "/lanterna.v1.CodebaseSnapshotService/RegisterCodebase";
inline constexpr std::string_view kCreatePackfileUploadPath =
    "/lanterna.v1.CodebaseSnapshotService/CreatePackfileUpload";
inline constexpr std::string_view kUploadPackfileChunkPath =
    "/lanterna.v1.CodebaseSnapshotService/UploadPackfileChunk";
inline constexpr std::string_view kCompletePackfileUploadPath =
    "/lanterna.v1.CodebaseSnapshotService/CompletePackfileUpload";

// What creating an upload came to: the backend wants the pack, in chunks of `chunk_size` bytes
// (as sent; the uploader checks its range), or already has it.
struct UploadRequired {
  std::string upload_id;
  uint64_t chunk_size = 0;
  friend bool operator==(const UploadRequired&, const UploadRequired&) = default;
};
struct AlreadyUploaded {
  friend bool operator==(const AlreadyUploaded&, const AlreadyUploaded&) = default;
};
using CreatePackfileUploadSuccess = std::variant<UploadRequired, AlreadyUploaded>;

// Requests, encoded. `environment` is written whenever it is given, also as 0.
std::string encode_register_codebase(std::string_view codebase_id, std::string_view path,
                                     int32_t kind, std::optional<int32_t> environment);
std::string encode_create_packfile_upload(std::string_view codebase_id, std::string_view pack_id,
                                          std::string_view sha256, uint64_t size);
std::string encode_upload_packfile_chunk(std::string_view codebase_id, std::string_view upload_id,
                                         uint32_t chunk_index, std::string_view data);
std::string encode_complete_packfile_upload(std::string_view codebase_id,
                                            std::string_view upload_id);

// Answers. A body that does not decode as the answer (a broken record, a string that is not
// UTF-8) is kInternal. The three answers with nothing to read only have to decode.
Result<CreatePackfileUploadSuccess, RpcError> decode_create_packfile_upload(std::string_view body);
Result<void, RpcError> decode_empty_answer(std::string_view procedure, std::string_view body);

// Turns off the protobuf library's logging for the whole process; idempotent.
void silence_protobuf_logging();

}  // namespace vorlan::upload
