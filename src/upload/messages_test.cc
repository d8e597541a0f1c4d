/*
 * Checks the bytes of the requests and the reading of answers, with no backend running. Requests
 * are compared with protoc's output for the same message and with byte strings written out by
 * hand, so a change of schema that moves encoder and protoc together still fails the second test.
 * Answers go in as raw bytes: first bodies judged by what they hold, then bodies that must not
 * decode at all.
 */
#include "src/upload/messages.h"

#include <gtest/gtest.h>

#include "tests/support/test_backend.h"
#include "tests/support/testing.h"

namespace vorlan::upload {
namespace {

using namespace std::string_literals;

// 36 characters, hence the length byte 0x24 before the id in the hand-written vectors.
constexpr std::string_view kCodebase = "0b3e5a52-3c4d-4f51-9a2b-8d7c6e5f4a31";

// Makes NULs and non-ASCII bytes readable in a failure. unsigned char keeps the index from going
// negative: 0xff gives 15 and 15, so "ff".
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// `protoc --encode` of a message written in protobuf's text format.
std::string protoc_encode(std::string_view type, std::string_view text) {
  testing::RunResult r =
      testing::run({"protoc", "--encode=lanterna.v1." + std::string(type),
                    "-I" + testing::source_dir() + "/proto", "lanterna/v1/codebase_snapshot.proto"},
                   text, testing::source_dir());
  // EXPECT, as ASSERT cannot be used in a function that returns a value; after a failed run the
  // comparison goes on with whatever protoc printed.
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// Our requests are byte for byte what protoc makes of the same messages.
TEST(MessagesTest, RequestsEqualProtocEncode) {
  // `text` and `ours` must describe the same message, so change them together. The data lengths
  // sit on the edges of the length varint: 127 is the single byte 7f, 128 is 80 01 and 16384 is 80
  // 80 01. Data holding a NUL needs its length of 7 given, or the view would end after "PACK".
  const struct {
    std::string_view name, type;
    std::string text, ours;
  } cases[] = {
      {"register", "RegisterCodebaseRequest",
       R"(codebase_id: "0b3e5a52-3c4d-4f51-9a2b-8d7c6e5f4a31" path: "/home/u/src/a b" kind: 11
          environment: 3)",
       encode_register_codebase(kCodebase, "/home/u/src/a b", 11, 3)},
      {"create", "CreatePackfileUploadRequest",
       R"(codebase_id: "0b3e5a52-3c4d-4f51-9a2b-8d7c6e5f4a31"
          metadata { pack_id: "95d09f2b10159347eece71399a7e2e907ea3df4f"
                     sha256: "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
                     size: 300000000000 })",
       encode_create_packfile_upload(
           kCodebase, "95d09f2b10159347eece71399a7e2e907ea3df4f",
           "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 300000000000)},
      {"create, empty metadata", "CreatePackfileUploadRequest", R"(metadata {})",
       encode_create_packfile_upload("", "", "", 0)},
      {"chunk", "UploadPackfileChunkRequest",
       R"(codebase_id: "0b3e5a52-3c4d-4f51-9a2b-8d7c6e5f4a31" upload_id: "u-1"
          chunk_index: 4294967295 data: "PACK\000\001\377")",
       encode_upload_packfile_chunk(kCodebase, "u-1", 4294967295u,
                                    std::string_view("PACK\0\1\377", 7))},
      {"chunk, no data", "UploadPackfileChunkRequest", R"(upload_id: "u" chunk_index: 2)",
       encode_upload_packfile_chunk("", "u", 2, "")},
      {"chunk, data only, length of one byte", "UploadPackfileChunkRequest",
       "data: \"" + std::string(127, 'x') + "\"",
       encode_upload_packfile_chunk("", "", 0, std::string(127, 'x'))},
      {"chunk, length of two bytes", "UploadPackfileChunkRequest",
       "upload_id: \"u\" data: \"" + std::string(128, 'x') + "\"",
       encode_upload_packfile_chunk("", "u", 0, std::string(128, 'x'))},
      {"chunk, length of three bytes", "UploadPackfileChunkRequest",
       "chunk_index: 9 data: \"" + std::string(16384, 'x') + "\"",
       encode_upload_packfile_chunk("", "", 9, std::string(16384, 'x'))},
      {"complete", "CompletePackfileUploadRequest",
       R"(codebase_id: "0b3e5a52-3c4d-4f51-9a2b-8d7c6e5f4a31" upload_id: "u-1"
          completion { direct_chunked {} })",
       encode_complete_packfile_upload(kCodebase, "u-1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.ours), hex(protoc_encode(c.type, c.text)));
  }
}

// The wire forms the backend relies on, spelled out.
TEST(MessagesTest, KnownVectors) {
  // A string, so that literals can be joined to it. The data "d" stands in a literal of its own
  // below because a \x escape takes in every hex digit that follows: "\x01d" would be the one byte
  // 0x1d.
  const std::string id(kCodebase);
  // Read as key, length, payload: 12 01 75 is field 2 with one byte, while 18 01 is field 3 as the
  // varint 1. The completion ends in 1a 02 0a 00, a field 3 that holds an empty field 1, so the
  // choice of direct_chunked is sent although it has no content.
  const struct {
    std::string_view name;
    std::string ours, expected;
  } cases[] = {
      {"chunk 0 has no field 3", encode_upload_packfile_chunk(kCodebase, "u", 0, "d"),
       "\x0a\x24" + id +
           "\x12\x01u\x22\x01"
           "d"},
      {"chunk 1 carries 18 01", encode_upload_packfile_chunk(kCodebase, "u", 1, "d"),
       "\x0a\x24" + id +
           "\x12\x01u\x18\x01\x22\x01"
           "d"},
      {"completion", encode_complete_packfile_upload(kCodebase, "upload-7"),
       "\x0a\x24" + id + "\x12\x08upload-7\x1a\x02\x0a" + std::string(1, '\0')},
      {"register, kind 1, environment 1", encode_register_codebase(kCodebase, "/p", 1, 1),
       "\x0a\x24" + id + "\x12\x02/p\x18\x01\x20\x01"},
      {"register, environment 0 still written", encode_register_codebase(kCodebase, "/p", 1, 0),
       "\x0a\x24" + id + "\x12\x02/p\x18\x01\x20" + std::string(1, '\0')},
      {"register, no environment", encode_register_codebase(kCodebase, "", 0, std::nullopt),
       "\x0a\x24" + id},
      {"empty metadata", encode_create_packfile_upload("", "", "", 0),
       "\x12" + std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.ours), hex(c.expected));
  }
}

// What a CreatePackfileUpload answer comes to, from its bytes.
TEST(MessagesTest, CreateAnswerCheck) {
  // 0a 0b opens 11 bytes: 0a 01 75 is the id, 12 06 the method, and in it 0a 04 holds 08 80 80 04.
  // The last three bytes give 4 << 14 = 65536.
  const std::string required = "\x0a\x0b\x0a\x01u\x12\x06\x0a\x04\x08\x80\x80\x04";  // u, 65536
  const std::string already = std::string("\x12\x00", 2);
  using Outcome = Result<CreatePackfileUploadSuccess, RpcError>;
  // In the group case 7b and 7c open and close unknown field 15, so the 08 01 between them belongs
  // to the group and is not taken for field 1 with a wrong wire type. The last case has an unknown
  // field at each of four depths: 78 beside the chunk size, 15 in the method, 7a in
  // upload_required and 61 at the top.
  const struct {
    std::string_view name;
    std::string body;
    Outcome expected;
  } cases[] = {
      {"upload required", required, UploadRequired{"u", 65536}},
      {"already uploaded", already, AlreadyUploaded{}},
      {"required, then already: the last wins", required + already, AlreadyUploaded{}},
      {"already, then required: the last wins", already + required, UploadRequired{"u", 65536}},
      {"empty body", "",
       Err(RpcError::invalid_response("missing oneof create_packfile_upload_response.result"))},
      {"no method", "\x0a\x03\x0a\x01u"s,
       Err(RpcError::invalid_response("missing upload method message"))},
      {"empty method", "\x0a\x05\x0a\x01u\x12\x00"s,
       Err(RpcError::invalid_response("missing oneof packfile_upload_method.method"))},
      {"empty direct_chunked: chunk size 0", "\x0a\x07\x0a\x01u\x12\x02\x0a\x00"s,
       UploadRequired{"u", 0}},
      {"empty upload id", "\x0a\x06\x12\x04\x0a\x02\x08\x05"s, UploadRequired{"", 5}},
      {"unknown group before the result", "\x7b\x08\x01\x7c"s + required,
       UploadRequired{"u", 65536}},
      {"unknown fields anywhere",
       "\x0a\x14\x0a\x01u\x12\x0b\x0a\x04\x08\x05\x78\x01\x15\x01\x02\x03\x04\x7a\x02hi"
       "\x61\x01\x02\x03\x04\x05\x06\x07\x08"s,
       UploadRequired{"u", 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_create_packfile_upload(c.body), c.expected);
  }
}

// Bodies that are no answer fail as internal, and the protobuf library says nothing about it.
TEST(MessagesTest, UndecodableAnswersAreInternalAndQuiet) {
  // The first four bodies get through known_wire_types and are refused by the library. The other
  // five are well-formed, and the library alone would take the field for an unknown one: 0b 0c is
  // field 1 as an empty group, and in 2b 2c 08 01 the check has to step over group 5 to find field
  // 1 sent as a varint.
  const struct {
    std::string_view name;
    std::string body;
  } cases[] = {
      {"upload id not UTF-8", "\x0a\x07\x0a\x01\xff\x12\x02\x0a\x00"s},
      {"truncated length", "\x0a\x10\x0a"},
      {"field 0", std::string("\x00\x01", 2)},
      {"wire type 7", "\x0f"},
      {"known field, wrong wire type", "\x08\x01"},
      {"nested known field, wrong wire type", "\x0a\x06\x12\x04\x0a\x02\x0a\x00"s},
      {"known field sent as a group", "\x0b\x0c"},
      {"known field, wrong wire type, after an unknown group", "\x2b\x2c\x08\x01"},
      {"known field sent as a group, nested", "\x0a\x04\x12\x02\x0b\x0c"s},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_create_packfile_upload(c.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RpcErrorKind::kInternal) << r.error().debug();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace vorlan::upload
