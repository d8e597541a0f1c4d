#include "src/upload/messages.h"

#include <fmt/format.h>
#include <google/protobuf/stubs/logging.h>

#include <limits>
#include <mutex>
#include <span>

#include "proto/lanterna/v1/codebase_snapshot.pb.h"

namespace vorlan::upload {
namespace {

namespace pb = ::lanterna::v1;

template <typename Message>
std::string encode(const Message& message) {
  std::string out;
  if (!message.SerializeToString(&out)) {
    throw std::length_error("request too large to encode");
  }
  return out;
}

// The known fields of an answer message: field number, wire type and, for a message field, its
// own fields. The protobuf library takes a known field sent with another wire type for an unknown
// one; we refuse it, as a field the sender got wrong.
struct FieldShape {
  uint32_t number;
  uint32_t wire_type;
  std::span<const FieldShape> fields;
};
constexpr uint32_t kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4,
                   kFixed32 = 5;
constexpr FieldShape kDirectChunkedUpload[] = {{1, kVarint, {}}};
constexpr FieldShape kPackfileUploadMethod[] = {{1, kLen, kDirectChunkedUpload}};
constexpr FieldShape kUploadRequired[] = {{1, kLen, {}}, {2, kLen, kPackfileUploadMethod}};
constexpr FieldShape kCreatePackfileUploadResponse[] = {{1, kLen, kUploadRequired}, {2, kLen, {}}};

std::optional<uint64_t> read_varint(std::string_view& in) {
  uint64_t value = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    auto byte = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    value |= uint64_t(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

// Moves `in` past the payload of a record of field `number` and wire type `wire`: a group up to
// its own end record. A length-delimited payload is also given in `payload`. False when the
// record does not parse.
bool skip_payload(std::string_view& in, uint32_t number, uint32_t wire, std::string_view& payload,
                  int depth = 0) {
  switch (wire) {
    case kVarint:
      return read_varint(in).has_value();
    case kFixed64:
    case kFixed32: {
      size_t n = wire == kFixed64 ? 8 : 4;
      if (in.size() < n) return false;
      in.remove_prefix(n);
      return true;
    }
    case kLen: {
      auto length = read_varint(in);
      if (!length || *length > in.size()) return false;
      payload = in.substr(0, *length);
      in.remove_prefix(*length);
      return true;
    }
    case kStartGroup:
      while (depth < 64) {
        auto tag = read_varint(in);
        if (!tag) return false;
        auto inner_number = uint32_t(*tag >> 3), inner_wire = uint32_t(*tag & 7);
        if (inner_wire == kEndGroup) return inner_number == number;
        std::string_view ignored;
        if (!skip_payload(in, inner_number, inner_wire, ignored, depth + 1)) return false;
      }
      return false;
    default:
      return false;  // an end of group without its start, or an invalid wire type
  }
}

// True when every known field in `in` has its own wire type, at every depth that has known
// fields, whatever records come before it (groups included). Records that do not parse are left
// to the protobuf library to refuse.
bool known_wire_types(std::string_view in, std::span<const FieldShape> shape, int depth = 0) {
  if (depth > 8) return true;
  while (!in.empty()) {
    auto tag = read_varint(in);
    if (!tag) return true;
    auto number = uint32_t(*tag >> 3), wire = uint32_t(*tag & 7);
    std::string_view payload;
    if (!skip_payload(in, number, wire, payload)) return true;
    for (const FieldShape& f : shape) {
      if (f.number != number) continue;
      if (f.wire_type != wire) return false;
      if (!f.fields.empty() && !known_wire_types(payload, f.fields, depth + 1)) return false;
    }
  }
  return true;
}

template <typename Message>
Result<void, RpcError> decode(std::string_view procedure, std::string_view body, Message& message,
                              std::span<const FieldShape> shape = {}) {
  silence_protobuf_logging();
  if (!known_wire_types(body, shape) || !message.ParseFromArray(body.data(), int(body.size()))) {
    return Err(RpcError{.kind = RpcErrorKind::kInternal,
                        .message = fmt::format("failed to decode the answer of {}", procedure),
                        .code = ConnectCode::kInternal});
  }
  return {};
}

}  // namespace

void silence_protobuf_logging() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(nullptr); });
}

std::string encode_register_codebase(std::string_view codebase_id, std::string_view path,
                                     int32_t kind, std::optional<int32_t> environment) {
  pb::RegisterCodebaseRequest m;
  m.set_codebase_id(std::string(codebase_id));
  m.set_path(std::string(path));
  m.set_kind(pb::CodebaseKind(kind));
  if (environment) m.set_environment(pb::CodebaseEnvironment(*environment));
  return encode(m);
}

std::string encode_create_packfile_upload(std::string_view codebase_id, std::string_view pack_id,
                                          std::string_view sha256, uint64_t size) {
  pb::CreatePackfileUploadRequest m;
  m.set_codebase_id(std::string(codebase_id));
  pb::PackfileMetadata* metadata = m.mutable_metadata();  // always present, even when empty
  metadata->set_pack_id(std::string(pack_id));
  metadata->set_sha256(std::string(sha256));
  metadata->set_size(size);
  return encode(m);
}

std::string encode_upload_packfile_chunk(std::string_view codebase_id, std::string_view upload_id,
                                         uint32_t chunk_index, std::string_view data) {
  // The data field has the highest number, so the encoding ends with it: the other fields are
  // encoded by the library and the data appended after its key and length, which copies the
  // chunk once, into the request, instead of into a message and again into its encoding.
  pb::UploadPackfileChunkRequest m;
  m.set_codebase_id(std::string(codebase_id));
  m.set_upload_id(std::string(upload_id));
  m.set_chunk_index(chunk_index);
  std::string head = encode(m);
  if (data.empty()) return head;           // an empty bytes field is not written
  constexpr char kDataKey = (4 << 3) | 2;  // field 4, length-delimited
  char length[10];
  size_t length_bytes = 0;
  for (uint64_t n = data.size();; n >>= 7) {
    length[length_bytes++] = char(n < 0x80 ? n : (n & 0x7f) | 0x80);
    if (n < 0x80) break;
  }
  const size_t total = head.size() + 1 + length_bytes + data.size();
  if (total > size_t(std::numeric_limits<int>::max())) {
    throw std::length_error("request too large to encode");
  }
  std::string out;
  out.reserve(total);
  out.append(head).append(1, kDataKey).append(length, length_bytes).append(data);
  return out;
}

std::string encode_complete_packfile_upload(std::string_view codebase_id,
                                            std::string_view upload_id) {
  pb::CompletePackfileUploadRequest m;
  m.set_codebase_id(std::string(codebase_id));
  m.set_upload_id(std::string(upload_id));
  m.mutable_completion()->mutable_direct_chunked();
  return encode(m);
}

Result<CreatePackfileUploadSuccess, RpcError> decode_create_packfile_upload(std::string_view body) {
  pb::CreatePackfileUploadResponse m;
  VORLAN_TRY(decode(kCreatePackfileUploadPath, body, m, kCreatePackfileUploadResponse));
  switch (m.result_case()) {
    case pb::CreatePackfileUploadResponse::RESULT_NOT_SET:
      return Err(
          RpcError::invalid_response("missing oneof create_packfile_upload_response.result"));
    case pb::CreatePackfileUploadResponse::kAlreadyUploaded:
      return AlreadyUploaded{};
    case pb::CreatePackfileUploadResponse::kUploadRequired:
      break;
  }
  pb::CreatePackfileUploadResponse::UploadRequired* required = m.mutable_upload_required();
  if (!required->has_method()) {
    return Err(RpcError::invalid_response("missing upload method message"));
  }
  if (required->method().method_case() == pb::PackfileUploadMethod::METHOD_NOT_SET) {
    return Err(RpcError::invalid_response("missing oneof packfile_upload_method.method"));
  }
  return UploadRequired{.upload_id = std::move(*required->mutable_upload_id()),
                        .chunk_size = required->method().direct_chunked().chunk_size()};
}

Result<void, RpcError> decode_empty_answer(std::string_view procedure, std::string_view body) {
  // The three answers have no fields; decoding any of them checks the same records.
  pb::RegisterCodebaseResponse m;
  return decode(procedure, body, m);
}

}  // namespace vorlan::upload
