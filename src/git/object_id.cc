#include "src/git/object_id.h"

#include <fmt/format.h>

#include "src/base/utf8.h"

namespace vorlan::git {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ObjectId::hex_problem(std::string_view hex) {
  if (hex.size() != kHexSize) {
    return "expected 40 hexadecimal digits, got " + std::to_string(hex.size()) + " characters";
  }
  for (size_t i = 0; i < hex.size(); ++i) {
    if (hex_value(hex[i]) < 0) {
      return "invalid hexadecimal character " + base::utf8_lossy(hex.substr(i, 1)) +
             " at position " + std::to_string(i);
    }
  }
  return "invalid hexadecimal digits";
}

std::string_view kind_name(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::kCommit:
      return "commit";
    case ObjectKind::kTree:
      return "tree";
    case ObjectKind::kBlob:
      return "blob";
    case ObjectKind::kTag:
      return "tag";
  }
  return "unknown";
}

std::optional<ObjectKind> kind_from_name(std::string_view name) {
  if (name == "commit") return ObjectKind::kCommit;
  if (name == "tree") return ObjectKind::kTree;
  if (name == "blob") return ObjectKind::kBlob;
  if (name == "tag") return ObjectKind::kTag;
  return std::nullopt;
}

std::optional<ObjectKind> kind_from_pack_type(unsigned type) {
  if (type >= 1 && type <= 4) return static_cast<ObjectKind>(type);
  return std::nullopt;
}

std::optional<ObjectId> ObjectId::from_hex(std::string_view hex) {
  if (hex.size() != kHexSize) return std::nullopt;
  ObjectId id;
  for (size_t i = 0; i < kSize; ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes_[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

ObjectId ObjectId::empty_blob() { return *from_hex("e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"); }

ObjectId ObjectId::empty_tree() { return *from_hex("4b825dc642cb6eb9a060e54bf8d69288fbee4904"); }

bool ObjectId::is_null() const {
  for (uint8_t b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

std::string ObjectId::hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(kHexSize, '0');
  for (size_t i = 0; i < kSize; ++i) {
    out[2 * i] = kDigits[bytes_[i] >> 4];
    out[2 * i + 1] = kDigits[bytes_[i] & 15];
  }
  return out;
}

std::string object_header(ObjectKind kind, uint64_t size) {
  std::string h = fmt::format("{} {}", kind_name(kind), size);
  h.push_back('\0');
  return h;
}

}  // namespace vorlan::git
