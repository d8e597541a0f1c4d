// RelPathBuf is the engine's one type for a path inside a working tree or a snapshot tree: the
// path of a file relative to the tree's root, "/"-separated, as raw bytes (no text encoding is
// assumed; any byte but NUL may appear). A value exists only after validation: not empty, no NUL
// byte, first byte neither "/" nor "\", no trailing "/", and no empty, "." or ".." component. A
// backslash after the first byte is an ordinary byte. Nothing is ever normalised.
//
// RelPath is the borrowed view of a RelPathBuf's bytes; spans of RelPath are the unit of work of
// parallel stat probing. It must not outlive the RelPathBuf it views.
//
// Both order and compare bytewise (bytes as unsigned values, a proper prefix first: "a" < "a/b" <
// "a0" < "ab"). This is plain byte order, not Git's tree-entry order. The hash covers the byte
// length (64-bit little-endian) and then the bytes, with SipHash-1-3 under keys drawn per
// process: paths come from trees we do not control, and the iteration order of hash tables keyed
// by them differs from run to run, so nothing may rely on it.
//
// Immutable value types: safe to move, copy and share between threads.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/result.h"

namespace vorlan::base {

class RelPathBuf;

class RelPath {
 public:
  std::string_view bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

  // The bytes as text, each invalid UTF-8 sequence replaced by U+FFFD; no quotes, no escaping.
  std::string display() const;
  RelPathBuf to_buf() const;

  friend bool operator==(RelPath a, RelPath b) { return a.bytes_ == b.bytes_; }
  // std::string_view compares through char_traits<char>, which orders as unsigned char.
  friend std::strong_ordering operator<=>(RelPath a, RelPath b) { return a.bytes_ <=> b.bytes_; }

 private:
  friend class RelPathBuf;
  explicit RelPath(std::string_view bytes) : bytes_(bytes) {}
  std::string_view bytes_;
};

class RelPathBuf {
 public:
  // A copy of exactly `bytes` when they form a valid relative path, else the error of the first
  // rule that fails, checked in this order: empty, NUL byte anywhere, absolute (first byte "/" or
  // "\"), trailing "/", then the components from the left (empty component, "." or "..").
  static Result<RelPathBuf, RelPathError> try_from_bstr(std::string_view bytes);

  // The rule check of try_from_bstr alone; allocates nothing.
  static Result<void, RelPathError> validate(std::string_view bytes);

  std::string_view bytes() const { return bytes_; }
  const std::string& str() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  RelPath as_rel_path() const { return RelPath(bytes_); }
  operator RelPath() const { return as_rel_path(); }  // NOLINT: a borrow, like string_view

  // See RelPath::display.
  std::string display() const { return as_rel_path().display(); }

  friend bool operator==(const RelPathBuf& a, const RelPathBuf& b) { return a.bytes_ == b.bytes_; }
  friend std::strong_ordering operator<=>(const RelPathBuf& a, const RelPathBuf& b) {
    return a.as_rel_path() <=> b.as_rel_path();
  }

 private:
  friend class RelPath;
  explicit RelPathBuf(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string bytes_;
};

}  // namespace vorlan::base

namespace vorlan {
using base::RelPath;
using base::RelPathBuf;
}  // namespace vorlan

namespace vorlan::base {
// The hash of a path's bytes: their length, then the bytes, under the process's SipHash keys.
size_t rel_path_hash(std::string_view bytes) noexcept;
}  // namespace vorlan::base

// A RelPath and the RelPathBuf it views hash alike.
template <>
struct std::hash<vorlan::base::RelPath> {
  size_t operator()(vorlan::base::RelPath p) const noexcept {
    return vorlan::base::rel_path_hash(p.bytes());
  }
};
template <>
struct std::hash<vorlan::base::RelPathBuf> {
  size_t operator()(const vorlan::base::RelPathBuf& p) const noexcept {
    return vorlan::base::rel_path_hash(p.bytes());
  }
};
