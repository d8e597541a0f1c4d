// ObjectId is a Git object name: the 20-byte SHA-1 of the object's loose-object header (kind
// name, a space, the size in decimal, a NUL byte) followed by its bytes. Shown as 40 lower-case
// hexadecimal digits. ObjectKind is one of the four object kinds with their pack type codes.
//
// Value types; safe to copy and share between threads.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorlan::git {

enum class ObjectKind : uint8_t { kCommit = 1, kTree = 2, kBlob = 3, kTag = 4 };

// "commit", "tree", "blob", "tag".
std::string_view kind_name(ObjectKind kind);
std::optional<ObjectKind> kind_from_name(std::string_view name);
// Pack type codes 1 to 4; anything else is not a whole-object kind.
std::optional<ObjectKind> kind_from_pack_type(unsigned type);

class ObjectId {
 public:
  static constexpr size_t kSize = 20;
  static constexpr size_t kHexSize = 40;

  constexpr ObjectId() : bytes_{} {}
  static ObjectId from_bytes(const uint8_t* raw) {
    ObjectId id;
    std::memcpy(id.bytes_.data(), raw, kSize);
    return id;
  }
  // Exactly 40 hexadecimal digits (either case); anything else is nothing.
  static std::optional<ObjectId> from_hex(std::string_view hex);
  // Why from_hex refuses `hex`: "expected 40 hexadecimal digits, got {} characters" or "invalid
  // hexadecimal character {} at position {}".
  static std::string hex_problem(std::string_view hex);
  // The id of the empty blob and of the empty tree.
  static ObjectId empty_blob();
  static ObjectId empty_tree();

  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* data() { return bytes_.data(); }
  const std::array<uint8_t, kSize>& bytes() const { return bytes_; }
  std::string_view raw() const { return {reinterpret_cast<const char*>(bytes_.data()), kSize}; }
  bool is_null() const;
  std::string hex() const;
  // "Sha1(<hex>)".
  std::string debug() const { return "Sha1(" + hex() + ")"; }

  auto operator<=>(const ObjectId&) const = default;
  bool operator==(const ObjectId&) const = default;

 private:
  std::array<uint8_t, kSize> bytes_;
};

// The header that precedes an object's bytes when its id is computed: "blob 12\0".
std::string object_header(ObjectKind kind, uint64_t size);

}  // namespace vorlan::git

template <>
struct std::hash<vorlan::git::ObjectId> {
  size_t operator()(const vorlan::git::ObjectId& id) const noexcept {
    size_t h;
    std::memcpy(&h, id.data(), sizeof h);  // SHA-1 bytes are already uniformly spread
    return h;
  }
};
